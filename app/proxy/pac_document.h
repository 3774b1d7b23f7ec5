// The routing document (proxy auto-config) the relay serves at /proxy.pac:
// LAN and private hosts and the bypass list go direct; in the full variant
// everything else goes to the local proxies, in the auto split only names
// under the curated list do.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::app::ProxyPAC {

enum class Variant { full, autoSplit };

// Well-known services reached through the tunnel in the auto split; lower
// case, no duplicates, in this order.
inline constexpr std::array<std::string_view, 64> kCuratedProxyList = {
    // search and video
    "google.com", "googleapis.com", "gstatic.com", "googleusercontent.com", "googlevideo.com", "youtube.com",
    "ytimg.com", "youtu.be", "ggpht.com", "bing.com", "duckduckgo.com", "vimeo.com", "netflix.com", "twitch.tv",
    // AI assistants
    "openai.com", "chatgpt.com", "oaistatic.com", "oaiusercontent.com", "anthropic.com", "claude.ai",
    "perplexity.ai", "huggingface.co", "mistral.ai",
    // code hosting and package registries
    "github.com", "githubusercontent.com", "githubassets.com", "gitlab.com", "bitbucket.org", "npmjs.com",
    "npmjs.org", "pypi.org", "pythonhosted.org", "crates.io", "docker.com", "docker.io", "golang.org",
    // social networks and messaging
    "twitter.com", "x.com", "twimg.com", "facebook.com", "fbcdn.net", "instagram.com", "whatsapp.com",
    "whatsapp.net", "telegram.org", "t.me", "discord.com", "discord.gg", "reddit.com", "redditmedia.com",
    "linkedin.com",
    // news and reference
    "wikipedia.org", "wikimedia.org", "medium.com", "nytimes.com", "bbc.com", "reuters.com", "stackoverflow.com",
    // collaboration and file storage
    "slack.com", "notion.so", "dropbox.com", "zoom.us", "figma.com", "atlassian.net",
};

// Lower-cased, trimmed, without empty entries and repeats, sorted.
std::vector<std::string> normalizedHosts(const std::vector<std::string>& hosts);

// A JavaScript array literal of double-quoted strings.
std::string jsStringArray(const std::vector<std::string>& items);

struct Inputs {
  std::string socksHost;
  int httpPort = 0;
  int socksPort = 0;
  Variant variant = Variant::full;
  std::vector<std::string> extraBypass;
};

// The document: LF line ends, no final LF.
std::string document(const Inputs& in);

}  // namespace ostrel::app::ProxyPAC
