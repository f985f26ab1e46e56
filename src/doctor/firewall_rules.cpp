/*
 * Reads the output of ufw, firewalld, nft and iptables and judges whether two probes, one TCP and
 * one UDP, would get through. The ufw, nft and iptables readers split the text into rules, turn
 * each rule into a RuleView for one probe, and let judge_chain walk the views in order. The
 * firewalld reader has no ordered rules and compares the zone's port and service lists directly.
 * Conditions are three-valued, so whatever the text leaves open travels as Maybe and ends as
 * Unjudged instead of a false Blocked. A reader returns nullopt when the output lacks what it
 * needs to judge at all.
 */
#include "doctor/firewall_rules.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lan/lan_listener.h"

namespace kesto::doctor {

namespace {

using Json = nlohmann::json;

enum class Protocol { Tcp, Udp };

// A packet the phone sends: a new connection or datagram from the LAN, over IPv4.
struct Probe {
  Protocol protocol;
  std::uint16_t port;
};
// The readers choose the result field by protocol: Tcp fills receiver_tcp and Udp fills mdns_udp.
// A second probe of the same protocol would therefore land in a field already in use.
constexpr Probe RECEIVER_PROBE{Protocol::Tcp, LISTEN_PORT};
constexpr Probe MDNS_PROBE{Protocol::Udp, MDNS_PORT};

// Whether a rule's conditions hold for a probe; Maybe when they depend on what
// is not known here (the source address, an interface other than loopback, ...).
enum class Match { Yes, No, Maybe };

Match known(bool holds) {
  return holds ? Match::Yes : Match::No;
}

// A three-valued "and". No is tested before Maybe, so one condition that surely fails rules the
// rule out even when the others are unknown.
Match both(Match a, Match b) {
  if (a == Match::No || b == Match::No) return Match::No;
  if (a == Match::Maybe || b == Match::Maybe) return Match::Maybe;
  return Match::Yes;
}

// The opposite of an unknown is still unknown, so Maybe stays Maybe.
Match negated(Match m) {
  if (m == Match::Maybe) return m;
  return m == Match::Yes ? Match::No : Match::Yes;
}

// None means the rule decides nothing and the walk goes on to the next one; Other means the
// packet's fate is settled somewhere judge_chain does not follow, such as a jump.
enum class Action { None, Accept, Drop, Other };

// A view starts as Yes because a rule without conditions applies to every packet; each condition
// read can only narrow it, through both().
struct RuleView {
  Match match = Match::Yes;
  Action action = Action::None;
};

// A chain's rules in order, then its policy: the first rule that surely
// applies decides. A rule that may apply and decides something leaves the
// chain unjudged, as does a jump: nothing is taken for a block unless sure.
PortVerdict judge_chain(const std::vector<RuleView>& rules, std::optional<bool> policy_drops) {
  // With a dropping policy, the views No/Drop, Yes/None, Yes/Accept give Open: the first two are
  // passed over and the third decides. A Maybe/Drop put in front makes the result Unjudged.
  for (const RuleView& rule : rules) {
    if (rule.match == Match::No || rule.action == Action::None) continue;
    if (rule.match == Match::Maybe || rule.action == Action::Other) return PortVerdict::Unjudged;
    return rule.action == Action::Accept ? PortVerdict::Open : PortVerdict::Blocked;
  }
  // The policy counts only once no rule has decided, so a missing one does no harm when an earlier
  // rule surely applies.
  if (!policy_drops) return PortVerdict::Unjudged;
  return *policy_drops ? PortVerdict::Blocked : PortVerdict::Open;
}

// A packet passes only when every chain it meets lets it: one sure block decides.
PortVerdict combined(PortVerdict a, PortVerdict b) {
  // Blocked is tested before Unjudged, so a sure block stands even when another chain could not be
  // judged.
  if (a == PortVerdict::Blocked || b == PortVerdict::Blocked) return PortVerdict::Blocked;
  if (a == PortVerdict::Unjudged || b == PortVerdict::Unjudged) return PortVerdict::Unjudged;
  return PortVerdict::Open;
}

// The whole text must be a number that fits 16 bits: "65536" overflows, "80x" leaves a rest and
// "ssh" has no digits, so all three give nullopt.
std::optional<std::uint16_t> port_number(std::string_view text) {
  std::uint16_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "5960", "5000:6000" or "5000-6000", and comma lists of them; Maybe when malformed.
Match port_in_list(std::string_view list, std::uint16_t port) {
  if (list.empty()) return Match::Maybe;
  bool any = false;
  // The list is read to its end even after a hit, so one bad item makes the whole list Maybe:
  // "5960,http" is Maybe for port 5960, and so is "5960," because of its empty last item.
  while (true) {
    const auto comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    const auto dash = item.find_first_of(":-");
    const auto low = port_number(item.substr(0, dash));
    // A single port is treated as a range from itself to itself. For "5000:6000" low is 5000 and
    // high is 6000, both inclusive, so 5960 fits.
    const auto high = dash == std::string_view::npos ? low : port_number(item.substr(dash + 1));
    if (!low || !high) return Match::Maybe;
    any = any || (*low <= port && port <= *high);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return known(any);
}

// The words are views into the caller's text, not copies, so that text must outlive them. A '\r'
// left at the end of a line counts as blank here.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (true) {
    const auto start = line.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const auto end = line.find_first_of(" \t\r\n");
    out.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return out;
}

// A final line without a newline is kept, and a trailing newline adds no empty line. These too are
// views into the text passed in.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    out.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return out;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// Longer lines are no firewall's: a rule among them is taken as one not understood.
constexpr std::size_t MAX_LINE = 4096;

// ---- ufw

// One rule line of `ufw status`: "5960/tcp   ALLOW IN   Anywhere".
RuleView view_ufw_rule(const std::vector<std::string_view>& tokens, Probe probe) {
  const auto action_at = std::find_if(tokens.begin(), tokens.end(), [](std::string_view t) {
    return t == "ALLOW" || t == "DENY" || t == "REJECT" || t == "LIMIT";
  });
  // An empty token list, which stands for an overlong line, also ends here. Maybe with Other makes
  // judge_chain stop at this rule with Unjudged instead of passing over it.
  if (action_at == tokens.end() || action_at == tokens.begin()) return {Match::Maybe, Action::Other};
  const std::string_view action = *action_at;
  auto from = action_at + 1;
  // The direction word is optional: without it the rule is read as incoming, and the source starts
  // right after the action. Outgoing and forwarded rules do not concern packets meant for this
  // computer.
  if (from != tokens.end() && (*from == "IN" || *from == "OUT" || *from == "FWD")) {
    if (*from != "IN") return {Match::No, Action::None};
    ++from;
  }
  for (auto t = tokens.begin(); t != tokens.end(); ++t)
    if (*t == "(v6)") return {Match::No, Action::None};  // the receiver listens on IPv4

  RuleView view;
  // LIMIT lets an address in until it connects too often, so it counts as Accept.
  view.action = action == "ALLOW" || action == "LIMIT" ? Action::Accept : Action::Drop;
  // The action word splits the line: what comes before it is the destination, what comes after it
  // the source. "5960/tcp ALLOW IN Anywhere" leaves "5960/tcp" here and "Anywhere" as the source.
  const std::vector<std::string_view> to(tokens.begin(), action_at);
  if (to.size() == 1 && to[0] == "Anywhere") {
    view.match = Match::Yes;
  } else if (to.size() == 1 && !to[0].empty() && to[0][0] >= '0' && to[0][0] <= '9' &&
             to[0].find('.') == std::string_view::npos) {
    // A first digit and no dot mean a port or port list, not an IPv4 address such as 192.168.1.5.
    const std::string_view port_and_protocol = to[0];
    const auto slash = port_and_protocol.find('/');
    const std::string_view protocol =
        slash == std::string_view::npos ? "" : port_and_protocol.substr(slash + 1);
    if (!protocol.empty() && protocol != "tcp" && protocol != "udp") return {Match::No, Action::None};
    // No protocol means the rule covers both. Otherwise just "tcp" and "udp" are left, so
    // comparing two booleans is enough: "5960/udp" against the TCP probe is false == true, which
    // does not fit.
    const bool protocol_fits = protocol.empty() || (protocol == "tcp") == (probe.protocol == Protocol::Tcp);
    view.match = protocol_fits ? port_in_list(port_and_protocol.substr(0, slash), probe.port) : Match::No;
  } else if (to.size() >= 1 && to[0] != "Anywhere" && (to[0][0] < '0' || to[0][0] > '9')) {
    // An application profile ("OpenSSH"): only one named for multicast DNS or
    // this program could be about these ports.
    std::string names;
    for (auto word : to) names += lower(word);
    const bool ours = names.find("mdns") != std::string::npos || names.find("kesto") != std::string::npos ||
                      names.find("avahi") != std::string::npos || names.find("bonjour") != std::string::npos;
    // Maybe and not Yes, because the line gives the profile's name but not its ports.
    view.match = ours ? Match::Maybe : Match::No;
  } else {
    view.match = Match::Maybe;  // an address or an interface narrows it
  }
  const std::vector<std::string_view> source(from, tokens.end());
  if (!(source.size() == 1 && source[0] == "Anywhere")) view.match = both(view.match, Match::Maybe);
  return view;
}

}  // namespace

// Without a "Status:" line of two words the result is nullopt. An inactive firewall gives a
// reading with active false and its verdicts left at their defaults.
std::optional<FirewallReading> read_ufw_status(std::string_view output) {
  std::optional<bool> active;
  std::optional<bool> default_drops;
  bool in_rules = false;
  std::vector<std::vector<std::string_view>> rules;
  for (std::string_view line : lines_of(output)) {
    if (line.size() > MAX_LINE) {
      if (in_rules) rules.push_back({});  // a rule not understood
      continue;
    }
    const auto tokens = words(line);
    if (tokens.empty()) continue;
    if (tokens[0] == "Status:" && tokens.size() == 2) {
      active = tokens[1] == "active";
    } else if (tokens[0] == "Default:") {
      // The word before "(incoming)" is the default: in "Default: deny (incoming), allow
      // (outgoing)" it is "deny", so default_drops becomes true. If no such line is found it stays
      // empty, and a chain that no rule decides is Unjudged.
      for (std::size_t i = 1; i + 1 < tokens.size(); ++i)
        if (tokens[i + 1].starts_with("(incoming)")) default_drops = tokens[i] != "allow";
    } else if (tokens[0].starts_with("--")) {
      // Rules begin after the dashed line, which keeps the column headings above it from being
      // read as a rule.
      in_rules = true;
    } else if (in_rules) {
      rules.push_back(tokens);
    }
  }
  if (!active) return std::nullopt;
  FirewallReading reading;
  reading.active = *active;
  if (!*active) return reading;
  for (Probe probe : {RECEIVER_PROBE, MDNS_PROBE}) {
    std::vector<RuleView> views;
    for (const auto& rule : rules) views.push_back(view_ufw_rule(rule, probe));
    (probe.protocol == Protocol::Tcp ? reading.receiver_tcp : reading.mdns_udp) =
        judge_chain(views, default_drops);
  }
  return reading;
}

std::optional<FirewallReading> read_firewalld_zone(std::string_view ports, std::string_view services) {
  bool tcp_open = false;
  bool udp_open = false;
  for (std::string_view entry : words(ports)) {
    const auto slash = entry.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view protocol = entry.substr(slash + 1);
    const Match tcp = port_in_list(entry.substr(0, slash), RECEIVER_PROBE.port);
    const Match udp = port_in_list(entry.substr(0, slash), MDNS_PROBE.port);
    // Testing one of the two is enough: Maybe comes from malformed text, whatever the port, so tcp
    // and udp are Maybe together.
    if (tcp == Match::Maybe) return std::nullopt;
    tcp_open = tcp_open || (protocol == "tcp" && tcp == Match::Yes);
    udp_open = udp_open || (protocol == "udp" && udp == Match::Yes);
  }
  // A word with a character outside this set means the text is not a list of service names, so the
  // whole reading is dropped instead of being taken for a list that lacks mdns.
  for (std::string_view service : words(services)) {
    for (char c : service)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.'))
        return std::nullopt;
    udp_open = udp_open || service == "mdns";
  }
  FirewallReading reading;
  reading.active = true;
  // A zone is read as closed unless something listed opens it, so two empty lists give Blocked for
  // both probes. This reader does not produce Unjudged.
  reading.receiver_tcp = tcp_open ? PortVerdict::Open : PortVerdict::Blocked;
  reading.mdns_udp = udp_open ? PortVerdict::Open : PortVerdict::Blocked;
  return reading;
}

namespace {

// ---- nftables

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> text_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::int64_t> integer_of(const Json& value) {
  // Unsigned numbers must be tested first, because is_number_integer() is also true for them and
  // would skip the limit. Values up to 0xFFFFFFFF fit the signed result; larger ones give nullopt.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    return number > 0xFFFFFFFFu ? std::nullopt
                                : std::optional<std::int64_t>(static_cast<std::int64_t>(number));
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// The items of an anonymous set, or the value itself.
std::vector<const Json*> items_of(const Json& value) {
  const Json* set = member(value, "set");
  const Json& list = set ? *set : value;
  std::vector<const Json*> items;
  if (list.is_array()) {
    for (const Json& item : list) items.push_back(&item);
  } else {
    items.push_back(&list);
  }
  return items;
}

// A three-valued "or", the counterpart of both(): one sure hit wins over unknown items, an unknown
// item wins over misses, and an empty set gives No.
Match any_item(const Json& right, auto&& item_match) {
  bool maybe = false;
  for (const Json* item : items_of(right)) {
    const Match m = item_match(*item);
    if (m == Match::Yes) return Match::Yes;
    maybe = maybe || m == Match::Maybe;
  }
  return maybe ? Match::Maybe : Match::No;
}

Match nft_port(const Json& right, std::uint16_t port) {
  return any_item(right, [&](const Json& item) {
    if (const auto number = integer_of(item)) return known(*number == port);
    if (const Json* range = member(item, "range"); range && range->is_array() && range->size() == 2) {
      const auto low = integer_of((*range)[0]);
      const auto high = integer_of((*range)[1]);
      if (low && high) return known(*low <= port && port <= *high);
    }
    return Match::Maybe;  // a named set, a map...
  });
}

Match nft_protocol(const Json& right, Protocol protocol) {
  return any_item(right, [&](const Json& item) {
    if (item.is_string()) {
      const auto name = item.get<std::string>();
      if (name == "tcp" || name == "udp") return known((name == "tcp") == (protocol == Protocol::Tcp));
      return Match::No;
    }
    // 6 and 17 are the IP protocol numbers of TCP and UDP.
    if (const auto number = integer_of(item)) return known(*number == (protocol == Protocol::Tcp ? 6 : 17));
    return Match::Maybe;
  });
}

// The conditions of one "match" statement of a rule, for a probe.
Match nft_match(const Json& body, Probe probe) {
  const auto op = text_member(body, "op");
  const Json* left = member(body, "left");
  const Json* right = member(body, "right");
  if (!op || !left || !right) return Match::Maybe;
  const bool not_equal = *op == "!=";
  if (!not_equal && *op != "==" && *op != "in") return Match::Maybe;
  // "in" is handled like "==", since any_item already tests membership. For "!=" the answer is
  // flipped: "tcp dport != 22" finds No for port 5960 and becomes Yes.
  const auto apply_op = [&](Match m) { return not_equal ? negated(m) : m; };

  if (const Json* payload = member(*left, "payload")) {
    const auto protocol = text_member(*payload, "protocol");
    const auto field = text_member(*payload, "field");
    if (!protocol || !field) return Match::Maybe;
    if (*protocol == "ip" && *field == "protocol") return apply_op(nft_protocol(*right, probe.protocol));
    if (*protocol == "tcp" || *protocol == "udp" || *protocol == "th") {
      // A header field holds only for packets of its protocol, whatever the operator.
      if (*protocol != "th" && (*protocol == "tcp") != (probe.protocol == Protocol::Tcp)) return Match::No;
      if (*field == "dport") return apply_op(nft_port(*right, probe.port));
      return Match::Maybe;
    }
    if (*protocol == "ip6") return Match::No;
    return Match::Maybe;
  }
  if (const Json* meta = member(*left, "meta")) {
    const auto key = text_member(*meta, "key");
    if (!key) return Match::Maybe;
    if (*key == "l4proto") return apply_op(nft_protocol(*right, probe.protocol));
    if (*key == "nfproto") {
      const auto family = right->is_string() ? right->get<std::string>() : std::string();
      // Both probes are IPv4, so the answer is the same for either one.
      if (family == "ipv4" || family == "ipv6") return apply_op(known(family == "ipv4"));
      return Match::Maybe;
    }
    if (*key == "iifname" || *key == "iif") {
      // The phone's packets come in on a LAN interface, never on loopback.
      return apply_op(any_item(*right, [](const Json& item) {
        return item.is_string() && item.get<std::string>() == "lo" ? Match::No : Match::Maybe;
      }));
    }
    return Match::Maybe;
  }
  if (const Json* ct = member(*left, "ct")) {
    if (text_member(*ct, "key") != "state") return Match::Maybe;
    // A new connection or datagram is in the state "new".
    return apply_op(any_item(*right, [](const Json& item) {
      return item.is_string() ? known(item.get<std::string>() == "new") : Match::Maybe;
    }));
  }
  return Match::Maybe;
}

RuleView view_nft_rule(const Json& expressions, Probe probe) {
  if (!expressions.is_array()) return {Match::Maybe, Action::Other};
  RuleView view;
  // Statements take effect from left to right, so conditions are joined until a verdict ends the
  // loop. A port match, a limit and then accept give Yes, Maybe and Accept, which judge_chain
  // reports as Unjudged. A rule without a verdict keeps Action::None and is passed over.
  for (const Json& statement : expressions) {
    if (!statement.is_object() || statement.size() != 1) {
      view.match = both(view.match, Match::Maybe);
      continue;
    }
    const std::string& kind = statement.begin().key();
    if (kind == "match") {
      view.match = both(view.match, nft_match(statement.begin().value(), probe));
    } else if (kind == "counter" || kind == "log" || kind == "comment") {
      continue;
    } else if (kind == "accept") {
      view.action = Action::Accept;
      break;
    } else if (kind == "drop" || kind == "reject") {
      view.action = Action::Drop;
      break;
    } else if (kind == "jump" || kind == "goto" || kind == "return" || kind == "queue" || kind == "vmap") {
      // The target chain is not followed. The rule makes its chain Unjudged unless one of its
      // conditions already gave No.
      view.action = Action::Other;
      break;
    } else {
      view.match = both(view.match, Match::Maybe);  // a limit, a set update, ...
    }
  }
  return view;
}

// Names that can stand in a command as they are.
bool plain_names(std::string_view key) {
  // The newline is allowed because key_of joins family, table and chain with it, and the limit of
  // 256 covers that joined key.
  return !key.empty() && key.size() <= 256 && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == '\n';
  });
}

// The rule pointers lead into the parsed JSON, so a chain must not outlive the root that
// read_nft_ruleset holds.
struct NftChain {
  bool base_input = false;
  std::optional<bool> policy_drops;
  std::vector<const Json*> rules;  // their "expr" arrays, in order
};

std::optional<FirewallReading> read_nft_value(const Json& root) {
  const Json* items = member(root, "nftables");
  if (!items || !items->is_array()) return std::nullopt;
  std::map<std::string, NftChain> chains;  // by family, table and name
  const auto key_of = [](const Json& object) -> std::optional<std::string> {
    const auto family = text_member(object, "family");
    const auto table = text_member(object, "table");
    // A rule object names its chain under "chain", while a chain object has its own name under
    // "name"; this way both arrive at the same key.
    const auto name = text_member(object, object.contains("chain") ? "chain" : "name");
    if (!family || !table || !name) return std::nullopt;
    if (*family != "ip" && *family != "inet") return std::nullopt;  // IPv4 packets meet only these
    return *family + '\n' + *table + '\n' + *name;
  };
  // All chains and rules are collected before any is judged. Either kind of item creates the map
  // entry, so a rule listed before its chain is not lost.
  for (const Json& item : *items) {
    if (const Json* chain = member(item, "chain")) {
      const auto key = key_of(*chain);
      if (!key) continue;
      NftChain& entry = chains[*key];
      // Chains that are not filter chains on the input hook keep this false and are skipped below;
      // a packet can reach an ordinary chain only by a jump, which the jumping rule already
      // reports as Other.
      entry.base_input = text_member(*chain, "hook") == "input" && text_member(*chain, "type") == "filter";
      const auto policy = text_member(*chain, "policy");
      // An nftables base chain without a policy accepts, so a missing one is stored as false, not
      // as unknown.
      entry.policy_drops = policy ? std::optional<bool>(*policy == "drop") : std::optional<bool>(false);
    } else if (const Json* rule = member(item, "rule")) {
      const auto key = key_of(*rule);
      const Json* expressions = member(*rule, "expr");
      if (!key || !expressions) continue;
      chains[*key].rules.push_back(expressions);
    }
  }
  FirewallReading reading;
  for (const auto& [key, chain] : chains) {
    if (!chain.base_input) continue;
    reading.active = true;
    for (Probe probe : {RECEIVER_PROBE, MDNS_PROBE}) {
      std::vector<RuleView> views;
      for (const Json* expressions : chain.rules) views.push_back(view_nft_rule(*expressions, probe));
      PortVerdict& verdict = probe.protocol == Protocol::Tcp ? reading.receiver_tcp : reading.mdns_udp;
      const PortVerdict chain_verdict = judge_chain(views, chain.policy_drops);
      // Keeps the first blocking chain in key order, whichever probe it blocks. A name refused by
      // plain_names leaves the field empty for a later chain to fill. "inet", "filter" and "input"
      // end up as "inet filter input".
      if (chain_verdict == PortVerdict::Blocked && reading.blocking_chain.empty() && plain_names(key)) {
        reading.blocking_chain = key;
        std::replace(reading.blocking_chain.begin(), reading.blocking_chain.end(), '\n', ' ');
      }
      // Accept in one base chain does not spare the packet the others, so the verdicts are
      // combined. The first chain is combined with the field's default, which must be Open for
      // Open ever to come out.
      verdict = combined(verdict, chain_verdict);
    }
  }
  return reading;
}

// ---- iptables

// The words of one line of `iptables -S`, whose comments come in double quotes.
std::vector<std::string> iptables_words(std::string_view line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < line.size()) {
    if (line[at] == ' ') {
      ++at;
      continue;
    }
    std::string word;
    // A quoted comment becomes one word without its quotes, so text such as "-j DROP" inside it is
    // not read as an option. A backslash keeps the next character as it is, and a missing closing
    // quote ends the word at the end of the line.
    if (line[at] == '"') {
      for (++at; at < line.size() && line[at] != '"'; ++at) {
        if (line[at] == '\\' && at + 1 < line.size()) ++at;
        word += line[at];
      }
      ++at;  // the closing quote
    } else {
      while (at < line.size() && line[at] != ' ') word += line[at++];
    }
    out.push_back(std::move(word));
  }
  return out;
}

RuleView view_iptables_rule(const std::vector<std::string>& words, Probe probe) {
  RuleView view;
  bool negate_next = false;
  // Joins one condition to the rule and uses up a pending "!". In "! -i lo" the interface gives
  // No, which flips to Yes.
  const auto apply = [&](Match m) {
    view.match = both(view.match, negate_next ? negated(m) : m);
    negate_next = false;
  };
  for (std::size_t i = 2; i < words.size(); ++i) {  // after "-A INPUT"
    const std::string& word = words[i];
    // Takes the next word and moves i past it, so the loop does not see it as an option. At the
    // end of the line it gives an empty string.
    const auto value = [&]() -> std::string { return i + 1 < words.size() ? words[++i] : std::string(); };
    if (word == "!") {
      negate_next = true;
    } else if (word == "-p" || word == "--protocol") {
      const std::string protocol = lower(value());
      if (protocol == "all" || protocol == "0") {
        apply(Match::Yes);
      } else if (protocol == "tcp" || protocol == "6") {
        apply(known(probe.protocol == Protocol::Tcp));
      } else if (protocol == "udp" || protocol == "17") {
        apply(known(probe.protocol == Protocol::Udp));
      } else {
        apply(Match::No);
      }
    } else if (word == "-m" || word == "--match") {
      value();  // the module; its options follow
    } else if (word == "--dport" || word == "--destination-port" || word == "--dports" ||
               word == "--destination-ports") {
      apply(port_in_list(value(), probe.port));
    } else if (word == "--ctstate" || word == "--state") {
      const std::string states = value();
      bool is_new = false;
      for (std::string_view rest = states; !rest.empty();) {
        const auto comma = rest.find(',');
        is_new = is_new || rest.substr(0, comma) == "NEW";
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
      }
      // A list such as "NEW,ESTABLISHED" holds because the probe is new traffic;
      // "RELATED,ESTABLISHED" does not, and the rule is passed over.
      apply(known(is_new));
    } else if (word == "-i" || word == "--in-interface") {
      apply(value() == "lo" ? Match::No : Match::Maybe);
    } else if (word == "-s" || word == "--source" || word == "-d" || word == "--destination") {
      apply(value() == "0.0.0.0/0" ? Match::Yes : Match::Maybe);
    } else if (word == "--comment") {
      value();
    } else if (word == "-j" || word == "--jump") {
      const std::string target = value();
      if (target == "ACCEPT") {
        view.action = Action::Accept;
      } else if (target == "DROP" || target == "REJECT") {
        view.action = Action::Drop;
      } else if (target == "LOG" || target == "NFLOG" || target == "MARK" || target == "CONNMARK") {
        // After these targets the packet goes on to the next rule, so they decide nothing.
        view.action = Action::None;
      } else {
        view.action = Action::Other;  // RETURN, or a chain of its own
      }
      break;  // what follows are the target's options
    } else if (word == "-g" || word == "--goto") {
      view.action = Action::Other;
      break;
    } else {
      // In "--limit 3/min -j ACCEPT" the value "3/min" is skipped along with its option. A next
      // word that starts with "-" or is "!" is left for the loop, so an option without a value
      // does not swallow the "-j" after it.
      apply(Match::Maybe);
      // An option not known here; its value, if it has one, goes with it.
      if (word.starts_with("-") && i + 1 < words.size() && !words[i + 1].starts_with("-") &&
          words[i + 1] != "!")
        ++i;
    }
  }
  return view;
}

}  // namespace

std::optional<FirewallReading> read_nft_ruleset(std::string_view json) {
  // Parsing is iterative in the library, so the depth of the input costs no
  // stack; every exception it or the allocator throws ends here.
  try {
    // The false argument makes bad syntax return a discarded value instead of throwing. The root
    // stays alive until read_nft_value has returned, as its pointers require.
    const Json root = Json::parse(json, nullptr, false);
    if (root.is_discarded()) return std::nullopt;
    return read_nft_value(root);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<FirewallReading> read_iptables_input(std::string_view output) {
  std::optional<bool> policy_drops;
  std::vector<std::vector<std::string>> rules;
  for (std::string_view line : lines_of(output)) {
    if (line.size() > MAX_LINE) {
      // An empty rule stands for a line too long to read. It is kept because the line could be an
      // INPUT rule, and it later becomes Maybe with Other.
      rules.push_back({});
      continue;
    }
    std::vector<std::string> words = iptables_words(line);
    if (words.size() == 3 && words[0] == "-P" && words[1] == "INPUT") {
      policy_drops = words[2] != "ACCEPT";
    } else if (words.size() >= 2 && words[0] == "-A" && words[1] == "INPUT") {
      rules.push_back(std::move(words));
    }
  }
  // The "-P INPUT" line doubles as proof that this is a rule listing; without it nothing is
  // judged.
  if (!policy_drops) return std::nullopt;
  FirewallReading reading;
  // An accepting policy with no INPUT rules filters nothing, so the firewall counts as inactive.
  reading.active = *policy_drops || !rules.empty();
  for (Probe probe : {RECEIVER_PROBE, MDNS_PROBE}) {
    // With policy DROP and the single rule "-p tcp --dport 5960 -j ACCEPT", a TCP probe for 5960
    // matches and is Open, while the UDP probe fails at "-p tcp" and falls to the policy as
    // Blocked.
    std::vector<RuleView> views;
    for (const auto& words : rules)
      views.push_back(words.empty() ? RuleView{Match::Maybe, Action::Other}
                                    : view_iptables_rule(words, probe));
    (probe.protocol == Protocol::Tcp ? reading.receiver_tcp : reading.mdns_udp) =
        judge_chain(views, policy_drops);
  }
  return reading;
}

}  // namespace kesto::doctor
