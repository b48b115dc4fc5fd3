#pragma once

#include <unistd.h>

#include <string>

namespace test_support {

// Redirects standard error into a pipe for the life of the object; finish() restores
// it and gives everything written meanwhile. The pipe is drained only by finish(), so
// a test must write less than the pipe's buffer (64 KiB on Linux) while capturing.
class StderrCapture {
  public:
    StderrCapture() {
        if (::pipe(m_pipe) != 0)
            return;
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(m_pipe[1], STDERR_FILENO);
    }
    ~StderrCapture() {
        restore();
        if (m_pipe[0] >= 0)
            ::close(m_pipe[0]);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string finish() {
        restore();
        std::string out;
        if (m_pipe[0] < 0)
            return out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(m_pipe[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        ::close(m_pipe[0]);
        m_pipe[0] = -1;
        return out;
    }

  private:
    void restore() {
        if (m_saved < 0)
            return;
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        ::close(m_pipe[1]);
        m_saved = -1;
    }
    int m_pipe[2]{-1, -1};
    int m_saved{-1};
};

}  // namespace test_support
