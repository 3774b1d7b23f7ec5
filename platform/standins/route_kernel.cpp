// The kernel's table through a netlink socket of this process, for tests
// inside a network namespace: one route(8) run is one process, as on macOS.
// The kernel's answers are turned into the routing socket's words that
// macOS route(8) prints: "File exists" stays, "No such process" is "not in
// table", and so is a change that finds no route. A change is the kernel's
// replace without create: it swaps the route in one step.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/unique_fd.h"
#include "platform/standins/route.h"

namespace ostrel::standin::route {

namespace {

// A kernel that does not answer within this is as good as none.
constexpr int kAnswerWaitMs = 5000;

// One request: the header, the route message and its attributes.
class RouteRequest {
 public:
  RouteRequest(uint16_t type, uint16_t flags, uint8_t family) : buf_(NLMSG_SPACE(sizeof(rtmsg))) {
    auto* h = header();
    h->nlmsg_type = type;
    h->nlmsg_flags = NLM_F_REQUEST | flags;
    h->nlmsg_seq = 1;
    h->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    route()->rtm_family = family;
  }
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  rtmsg* route() { return static_cast<rtmsg*>(NLMSG_DATA(header())); }
  void attribute(uint16_t type, const void* data, size_t len) {
    size_t at = NLMSG_ALIGN(header()->nlmsg_len);
    buf_.resize(at + RTA_SPACE(len));
    auto* a = reinterpret_cast<rtattr*>(buf_.data() + at);
    a->rta_type = type;
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(a), data, len);
    header()->nlmsg_len = static_cast<uint32_t>(at + RTA_SPACE(len));
  }
  const std::vector<uint8_t>& bytes() const { return buf_; }

 private:
  std::vector<uint8_t> buf_;
};

// The kernel's explanation that came with an error ("Nexthop has invalid
// gateway."), when it sent one.
std::string extendedReason(const nlmsghdr* h) {
  if (!(h->nlmsg_flags & NLM_F_ACK_TLVS)) return "";
  auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
  size_t at = NLMSG_HDRLEN + sizeof(nlmsgerr);
  if (!(h->nlmsg_flags & NLM_F_CAPPED)) at += err->msg.nlmsg_len - NLMSG_HDRLEN;
  const auto* base = reinterpret_cast<const uint8_t*>(h);
  while (at + sizeof(nlattr) <= h->nlmsg_len) {
    auto* a = reinterpret_cast<const nlattr*>(base + at);
    if (a->nla_len < sizeof(nlattr) || at + a->nla_len > h->nlmsg_len) break;
    if (a->nla_type == NLMSGERR_ATTR_MSG) {
      std::string text(reinterpret_cast<const char*>(a + 1), a->nla_len - sizeof(nlattr));
      return text.substr(0, text.find('\0'));
    }
    at += NLA_ALIGN(a->nla_len);
  }
  return "";
}

// route(8)'s words for the kernel's refusal.
std::string reason(int err, const std::string& extended) {
  if (err == ESRCH) return "not in table";
  std::string text = extended.empty() ? std::strerror(err) : extended;
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

class Netlink {
 public:
  Netlink() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    int on = 1;
    if (fd_) (void)::setsockopt(fd_.get(), SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof on);
  }

  // Sends the request and calls each answer until the acknowledgement (or
  // the end of a dump); the kernel's refusal as route(8) words, its errno as
  // the code.
  template <class OnMessage>
  Result<void> exchange(const RouteRequest& req, OnMessage&& onMessage) {
    if (!fd_) return Error(std::string("netlink socket: ") + std::strerror(errno));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    const auto& out = req.bytes();
    if (::sendto(fd_.get(), out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
      return Error(std::string("netlink send: ") + std::strerror(errno));
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, kAnswerWaitMs) <= 0) return Error("netlink: no answer from the kernel");
      ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error(std::string("netlink receive: ") + std::strerror(errno));
      auto len = static_cast<unsigned>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_DONE) return {};
        if (h->nlmsg_type != NLMSG_ERROR) {
          onMessage(h);
          continue;
        }
        int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        if (err == 0) return {};
        return Error(reason(err, extendedReason(h)), err);
      }
    }
  }
  Result<void> exchange(const RouteRequest& req) {
    return exchange(req, [](const nlmsghdr*) {});
  }

 private:
  UniqueFd fd_;
};

uint8_t family(const Command& cmd) { return cmd.inet6 ? AF_INET6 : AF_INET; }

// The route of cmd in the main table: its destination, and for an add or a
// change its gateway ("via", a link-local one with its zone as the device)
// or its device.
Result<RouteRequest> routeRequest(uint16_t type, uint16_t flags, const Command& cmd) {
  RouteRequest req(type, NLM_F_ACK | flags, family(cmd));
  rtmsg* r = req.route();  // filled before the attributes move the buffer
  r->rtm_dst_len = static_cast<unsigned char>(cmd.dst.bits());
  r->rtm_table = RT_TABLE_MAIN;
  if (type == RTM_DELROUTE) {
    r->rtm_scope = RT_SCOPE_NOWHERE;  // whatever route the destination has
  } else {
    r->rtm_protocol = RTPROT_BOOT;
    r->rtm_type = RTN_UNICAST;
    r->rtm_scope = cmd.viaInterface ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  }
  req.attribute(RTA_DST, cmd.dst.address().bytes(), cmd.dst.address().size());
  if (type == RTM_DELROUTE) return req;
  std::string device;
  if (cmd.viaInterface) {
    device = cmd.gateway;
  } else {
    size_t zone = cmd.gateway.find('%');
    auto gw = IpAddress::parse(cmd.gateway.substr(0, zone));
    if (!gw) return Error("bad gateway " + cmd.gateway);
    req.attribute(RTA_GATEWAY, gw->bytes(), gw->size());
    if (zone != std::string::npos) device = cmd.gateway.substr(zone + 1);
  }
  if (!device.empty()) {
    unsigned index = ::if_nametoindex(device.c_str());
    if (index == 0) return Error("Cannot find device \"" + device + "\"");
    uint32_t oif = index;
    req.attribute(RTA_OIF, &oif, sizeof oif);
  }
  return req;
}

Result<void> edit(uint16_t type, uint16_t flags, const Command& cmd) {
  auto req = routeRequest(type, flags, cmd);
  if (!req) return req.error();
  return Netlink().exchange(*req);
}

// The gateway and device of a default route of the main table.
std::optional<DefaultRoute> defaultOf(const nlmsghdr* h) {
  if (h->nlmsg_type != RTM_NEWROUTE) return std::nullopt;
  auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
  if (r->rtm_dst_len != 0 || r->rtm_type != RTN_UNICAST) return std::nullopt;
  uint32_t table = r->rtm_table;
  DefaultRoute route;
  std::optional<IpAddress> gw;
  int len = static_cast<int>(RTM_PAYLOAD(h));
  for (auto* a = RTM_RTA(r); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    size_t size = RTA_PAYLOAD(a);
    if (a->rta_type == RTA_TABLE && size == sizeof(uint32_t)) std::memcpy(&table, RTA_DATA(a), size);
    if (a->rta_type == RTA_GATEWAY && (size == 4 || size == 16)) {
      std::array<uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), RTA_DATA(a), size);
      gw = size == 4 ? IpAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]}) : IpAddress::v6(bytes);
    }
    if (a->rta_type == RTA_OIF && size == sizeof(uint32_t)) {
      uint32_t index;
      std::memcpy(&index, RTA_DATA(a), size);
      char name[IF_NAMESIZE] = {};
      if (::if_indextoname(index, name)) route.iface = name;
    }
  }
  if (table != RT_TABLE_MAIN) return std::nullopt;
  if (gw) route.gateway = gw->toString();
  if (route.gateway.empty() && route.iface.empty()) return std::nullopt;
  if (gw && gw->isLinkLocalUnicast()) route.gateway += "%" + route.iface;
  return route;
}

class KernelTable : public Table {
 public:
  Result<void> add(const Command& cmd) override { return edit(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, cmd); }

  Result<void> change(const Command& cmd) override {
    auto changed = edit(RTM_NEWROUTE, NLM_F_REPLACE, cmd);
    if (!changed && changed.error().code() == ENOENT) return Error("not in table");
    return changed;
  }

  Result<void> remove(const Command& cmd) override { return edit(RTM_DELROUTE, 0, cmd); }

  std::optional<DefaultRoute> defaultRoute(bool inet6) override {
    RouteRequest req(RTM_GETROUTE, NLM_F_DUMP, inet6 ? AF_INET6 : AF_INET);
    std::optional<DefaultRoute> first;
    auto dumped = Netlink().exchange(req, [&](const nlmsghdr* h) {
      if (!first) first = defaultOf(h);
    });
    if (!dumped) return std::nullopt;
    return first;
  }
};

}  // namespace

std::unique_ptr<Table> kernelTable() { return std::make_unique<KernelTable>(); }

}  // namespace ostrel::standin::route
