/*
 * Reads page files from a table of Brotli streams that is built into the program. get finds the
 * entry whose path matches and hands its stream to brotli_decompress. That function feeds the
 * whole stream to one decoder and collects the output in fixed-size chunks. It accepts the result
 * only when the stream ends exactly at its last byte.
 */
#include "shell/page_table.h"

#include <brotli/decode.h>

#include "support/handle.h"

namespace shell {

std::optional<std::string> PageTable::get(std::string_view path) const {
    // Searches the entries in order. With duplicate paths the first one wins, and if that entry's
    // stream fails, the result is absent without trying later entries.
    for (const Entry& entry : m_entries) {
        if (entry.path == path)
            return brotli_decompress(entry.brotli);
    }
    return std::nullopt;
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream) {
    support::Handle<BrotliDecoderState*, BrotliDecoderDestroyInstance> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder)
        return std::nullopt;

    std::string out;
    const uint8_t* next_in = stream.data();
    size_t available_in = stream.size();
    unsigned char chunk[16384];
    for (;;) {
        uint8_t* next_out = chunk;
        size_t available_out = sizeof chunk;
        BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // Keeps what the decoder wrote in this round: sizeof chunk minus the space left, so 16384
        // - 1000 leaves 15384 bytes. This runs before the result check so the last round's output
        // is not lost.
        out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - available_out);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Bytes after the end of the stream mean the stored data is not what was written.
                if (available_in != 0)
                    return std::nullopt;
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                continue;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated stream
            case BROTLI_DECODER_RESULT_ERROR:
                return std::nullopt;
        }
    }
}

}  // namespace shell
