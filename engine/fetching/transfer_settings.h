#pragma once

// What every transfer of the fetching folder tells libcurl: the schemes it
// may use (also after a redirect), who asks, how many redirects it follows
// and how long a connection may take to open.
namespace kestrum::transfer {

inline constexpr const char* ALLOWED_PROTOCOLS = "http,https,ftp";
inline constexpr const char* USER_AGENT = "Quillfen/0.1.0";
inline constexpr long MAX_REDIRECTS = 10;
inline constexpr long CONNECT_TIMEOUT_S = 30;

}  // namespace kestrum::transfer
