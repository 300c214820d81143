#pragma once
// The text of the most recent OpenSSL error on this thread, queue cleared.
#include <openssl/err.h>

#include <string>

namespace nimbrel::crypto::detail {

inline std::string openssl_error_text(const char* fallback = "unknown OpenSSL error") {
    unsigned long code = ERR_get_error();
    if (code == 0) return fallback;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

}  // namespace nimbrel::crypto::detail
