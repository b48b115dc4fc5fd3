#pragma once

#include <curl/curl.h>

#include <string>

// The Google engine's exchange made by hand with libcurl on one reused handle: the
// floor that the engine's own request is measured against.
class BareCurl {
  public:
    // `url`: the whole address, query included.
    explicit BareCurl(std::string url) : m_handle(curl_easy_init()), m_url(std::move(url)) {
        m_headers = curl_slist_append(nullptr, "User-Agent: Mozilla/5.0 (TUVEL-Ruzavodizi)");
        curl_easy_setopt(m_handle, CURLOPT_URL, m_url.c_str());
        curl_easy_setopt(m_handle, CURLOPT_HTTPHEADER, m_headers);
        curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, &discard);
        curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, &m_body);
        curl_easy_setopt(m_handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_handle, CURLOPT_TIMEOUT_MS, 10000L);
    }
    ~BareCurl() {
        curl_slist_free_all(m_headers);
        curl_easy_cleanup(m_handle);
    }
    BareCurl(const BareCurl&) = delete;
    BareCurl& operator=(const BareCurl&) = delete;

    // One GET; true on a 200 reply read to its end.
    bool get() {
        m_body.clear();
        long status = 0;
        return curl_easy_perform(m_handle) == CURLE_OK &&
               curl_easy_getinfo(m_handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
               status == 200;
    }

  private:
    static size_t discard(char*, size_t size, size_t count, void* out) {
        static_cast<std::string*>(out)->append(size * count, '\0');
        return size * count;
    }

    CURL* m_handle;
    curl_slist* m_headers = nullptr;
    std::string m_url;
    std::string m_body;
};
