// Addresses and names of the outside services the system talks to. They are
// the public values of the service; tests point each component at local
// servers through its own parameters instead of changing these.
#pragma once

namespace ostrel::service {

// MASQUE edge.
inline constexpr const char* kConnectURI = "https://cloudflareaccess.com";
inline constexpr const char* kDefaultSNI = "consumer-masque.cloudflareclient.com";
inline constexpr const char* kEndpointHost = "engage.cloudflareclient.com";
inline constexpr const char* kEndpointV4 = "162.159.198.1";
inline constexpr const char* kEndpointV6 = "2606:4700:103::1";
inline constexpr const char* kHTTP2EndpointV4 = "162.159.198.2";
inline constexpr const char* kDocumentationURL = "https://developers.cloudflare.com/warp-client/";
// The start of the service's own IPv6 addresses, as text ("endpoint_v6" values
// under it are reached through NAT64 when the IPv4 endpoint can be embedded).
inline constexpr const char* kServiceIPv6Prefix = "2606:4700:";

// The trace page that reports the exit (ip, loc, colo, warp).
inline constexpr const char* kTraceURL = "https://www.cloudflare.com/cdn-cgi/trace";

// Public resolvers.
inline constexpr const char* kCloudflareDoH = "https://cloudflare-dns.com/dns-query";
inline constexpr const char* kAdGuardDoH = "https://dns.adguard-dns.com/dns-query";
inline constexpr const char* kNextDNSBase = "https://dns.nextdns.io/";
inline constexpr const char* kBootstrapResolver = "1.1.1.1";

// Mesh VPN (Tailscale): its DNS suffix and resolver.
inline constexpr const char* kMeshDNSSuffix = "ts.net";
inline constexpr const char* kMeshResolver = "100.100.100.100:53";

// The public NAT64 gateway in Fremont (ZTVI): its /96 prefix, in the text
// form that ends in "::".
inline constexpr const char* kFremontNAT64Prefix = "2602:fc59:b0:64::";

// Public list of China's IPv4 networks, one CIDR per line.
inline constexpr const char* kChinaListURL = "https://raw.githubusercontent.com/17mon/china_ip_list/master/china_ip_list.txt";

}  // namespace ostrel::service
