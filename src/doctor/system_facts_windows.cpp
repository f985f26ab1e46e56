// This machine's facts on Windows: the TCP table with owner pids, the
// adapters' addresses and types, the network profiles (network list manager),
// the firewall's rules for this executable (INetFwPolicy2), the DNS-SD calls,
// and a browse for the service. Any of these may be unknown: under Wine most are.
#include <winsock2.h>
#include <ws2tcpip.h>
// iphlpapi.h builds on the types of the socket headers.
#include <iphlpapi.h>
#include <netfw.h>
#include <netlistmgr.h>
#include <oleauto.h>
#include <sddl.h>
#include <tlhelp32.h>
#include <windows.h>

#include <map>
#include <vector>

#include "doctor/system_facts.h"
#include "lan/lan_listener.h"
#include "platform/unique_handle.h"
#include "platform/windows_dns_sd.h"
#include "platform/windows_text.h"

namespace kesto::doctor {

namespace {

// More firewall rules than any real system has: a bound on a walk over the system's list.
constexpr std::size_t MAX_FIREWALL_RULES = 100000;

// One reference to a COM object, released when it goes.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() {
    if (pointer_) pointer_->Release();
  }
  T* operator->() const { return pointer_; }
  T* get() const { return pointer_; }
  T** out() { return &pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }

 private:
  T* pointer_ = nullptr;
};

class Bstr {
 public:
  Bstr() = default;
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(text_); }
  BSTR* out() { return &text_; }
  std::wstring text() const { return text_ ? std::wstring(text_, SysStringLen(text_)) : std::wstring(); }

 private:
  BSTR text_ = nullptr;
};

struct KernelHandlePolicy {
  using Handle = HANDLE;
  static constexpr Handle INVALID = nullptr;
  static bool close(Handle handle) noexcept { return CloseHandle(handle) != 0; }
};
using KernelHandle = platform::UniqueHandle<KernelHandlePolicy>;

// The file a path names, as its volume tells files apart: two spellings of one
// path (short names, another case) are one file, a copy is another.
std::optional<FileIdentity> file_identity(const std::wstring& path) {
  if (path.empty()) return std::nullopt;
  HANDLE opened =
      CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return std::nullopt;
  const KernelHandle file(opened);
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file.get(), &information)) return std::nullopt;
  return FileIdentity{information.dwVolumeSerialNumber,
                      (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}

// The full path of the program file a process runs.
std::wstring image_path(HANDLE process) {
  std::vector<wchar_t> buffer(32768);
  DWORD length = static_cast<DWORD>(buffer.size());
  if (!QueryFullProcessImageNameW(process, 0, buffer.data(), &length) || length >= buffer.size()) return {};
  return std::wstring(buffer.data(), length);
}

// The SID of the user a process runs as, "S-1-5-21-...". Another user's
// token is closed to all but administrators: then nothing.
std::optional<std::string> process_user(HANDLE process) {
  HANDLE opened = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &opened)) return std::nullopt;
  const KernelHandle token(opened);
  DWORD size = 0;
  (void)GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  constexpr DWORD MAX_TOKEN_USER = 4096;  // a TOKEN_USER and a SID take well under 100 bytes
  if (size == 0 || size > MAX_TOKEN_USER) return std::nullopt;
  // Heap memory from new is aligned for TOKEN_USER, which holds a pointer.
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return std::nullopt;
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &text) || text == nullptr) return std::nullopt;
  std::string sid = platform::utf8_from_utf16(text);
  LocalFree(text);
  return sid;
}

// The program file and the user of a process that holds a port; what cannot
// be read stays unknown.
void describe_program(ProcessRef& process) {
  const KernelHandle opened(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process.pid));
  if (!opened.valid()) return;
  const std::wstring path = image_path(opened.get());
  process.executable = platform::utf8_from_utf16(path);
  process.program = file_identity(path);
  process.user = process_user(opened.get());
}

// The executable's name for each running process.
std::map<DWORD, std::string> process_names() {
  std::map<DWORD, std::string> names;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return names;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    names[entry.th32ProcessID] = platform::utf8_from_utf16(entry.szExeFile);
  CloseHandle(snapshot);
  return names;
}

PortHolders tcp_port_holders(std::uint16_t port) {
  PortHolders holders;
  std::vector<char> buffer;
  ULONG size = 0;
  DWORD status = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between the size query and the read.
  for (int attempt = 0; attempt < 4 && status == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buffer.resize(size);
    status = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, AF_INET,
                                 TCP_TABLE_OWNER_PID_LISTENER, 0);
  }
  if (status != NO_ERROR) {
    holders.readable = false;
    return holders;
  }
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  const auto names = process_names();
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
    holders.in_use = true;
    const auto name = names.find(row.dwOwningPid);
    ProcessRef process{row.dwOwningPid, name == names.end() ? std::string() : name->second, ""};
    describe_program(process);
    holders.processes.push_back(std::move(process));
  }
  return holders;
}

struct Adapter {
  std::string guid;  // "{...}", as the network list manager names it
  InterfaceAddress address;
};

std::vector<Adapter> adapters() {
  std::vector<Adapter> out;
  std::vector<char> buffer(16 * 1024);
  ULONG size = static_cast<ULONG>(buffer.size());
  ULONG status = ERROR_BUFFER_OVERFLOW;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    status = GetAdaptersAddresses(AF_INET, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (status != NO_ERROR) return out;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter;
       adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) continue;
    const std::string name = platform::text_of(adapter->FriendlyName);
    std::optional<AddressKind> kind;
    if (adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) kind = AddressKind::Loopback;
    if (adapter->IfType == IF_TYPE_TUNNEL || adapter->IfType == IF_TYPE_PPP) kind = AddressKind::Vpn;
    if (name.starts_with("vEthernet")) kind = AddressKind::Bridge;  // Hyper-V's and WSL's switches
    for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
      const SOCKADDR* socket_address = unicast->Address.lpSockaddr;
      if (!socket_address || socket_address->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(socket_address);
      if (!inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text)) continue;
      out.push_back({adapter->AdapterName ? adapter->AdapterName : "", {name, text, kind}});
    }
  }
  return out;
}

std::string guid_text(const GUID& guid) {
  wchar_t text[64] = {};
  if (StringFromGUID2(guid, text, 64) == 0) return {};
  return platform::utf8_from_utf16(text);
}

std::optional<std::vector<NetworkProfile>> network_profiles(const std::vector<Adapter>& known) {
  ComRef<INetworkListManager> manager;
  if (FAILED(CoCreateInstance(__uuidof(NetworkListManager), nullptr, CLSCTX_ALL,
                              __uuidof(INetworkListManager), reinterpret_cast<void**>(manager.out()))))
    return std::nullopt;
  ComRef<IEnumNetworkConnections> connections;
  if (FAILED(manager->GetNetworkConnections(connections.out())) || !connections) return std::nullopt;
  std::vector<NetworkProfile> profiles;
  for (std::size_t seen = 0; seen < MAX_FIREWALL_RULES; ++seen) {
    ComRef<INetworkConnection> connection;
    ULONG fetched = 0;
    if (connections->Next(1, connection.out(), &fetched) != S_OK || fetched == 0) break;
    ComRef<INetwork> network;
    NLM_NETWORK_CATEGORY category{};
    GUID adapter_id{};
    if (FAILED(connection->GetNetwork(network.out())) || !network ||
        FAILED(network->GetCategory(&category)) || FAILED(connection->GetAdapterId(&adapter_id)))
      return std::nullopt;
    // Set-NetConnectionProfile takes the adapter's name; the network's own name is a fallback.
    std::string name;
    bool loopback = false;
    const std::string id = guid_text(adapter_id);
    for (const auto& adapter : known) {
      if (_stricmp(adapter.guid.c_str(), id.c_str()) != 0) continue;
      name = adapter.address.name;
      loopback = adapter.address.kind == AddressKind::Loopback || adapter.address.address.starts_with("127.");
    }
    // No phone comes in over loopback, whatever its profile (Wine lists it as a public network).
    if (loopback) continue;
    if (name.empty()) {
      Bstr network_name;
      if (SUCCEEDED(network->GetName(network_name.out())))
        name = platform::utf8_from_utf16(network_name.text());
    }
    profiles.push_back({name, category == NLM_NETWORK_CATEGORY_PUBLIC});
  }
  return profiles;
}

std::wstring executable_path() {
  std::vector<wchar_t> buffer(32768);
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (length == 0 || length >= buffer.size()) return {};
  return std::wstring(buffer.data(), length);
}

// Whether the firewall is on for a current profile, and whether an enabled
// inbound allow rule names this executable.
void firewall_facts(WindowsFacts& windows, const std::wstring& executable) {
  ComRef<INetFwPolicy2> policy;
  if (FAILED(CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwPolicy2),
                              reinterpret_cast<void**>(policy.out()))))
    return;
  long profiles = 0;
  if (FAILED(policy->get_CurrentProfileTypes(&profiles))) return;
  bool enabled = false;
  for (long type : {NET_FW_PROFILE2_DOMAIN, NET_FW_PROFILE2_PRIVATE, NET_FW_PROFILE2_PUBLIC}) {
    VARIANT_BOOL on = VARIANT_FALSE;
    if ((profiles & type) &&
        SUCCEEDED(policy->get_FirewallEnabled(static_cast<NET_FW_PROFILE_TYPE2>(type), &on)))
      enabled = enabled || on == VARIANT_TRUE;
  }
  windows.firewall_enabled = enabled;

  ComRef<INetFwRules> rules;
  ComRef<IUnknown> enumerator_unknown;
  ComRef<IEnumVARIANT> enumerator;
  if (FAILED(policy->get_Rules(rules.out())) || !rules ||
      FAILED(rules->get__NewEnum(enumerator_unknown.out())) || !enumerator_unknown ||
      FAILED(enumerator_unknown->QueryInterface(__uuidof(IEnumVARIANT),
                                                reinterpret_cast<void**>(enumerator.out()))))
    return;
  bool allows = false;
  for (std::size_t seen = 0; seen < MAX_FIREWALL_RULES && !allows; ++seen) {
    VARIANT item;
    VariantInit(&item);
    ULONG fetched = 0;
    if (enumerator->Next(1, &item, &fetched) != S_OK || fetched == 0) break;
    ComRef<INetFwRule> rule;
    if (item.vt == VT_DISPATCH && item.pdispVal &&
        SUCCEEDED(
            item.pdispVal->QueryInterface(__uuidof(INetFwRule), reinterpret_cast<void**>(rule.out())))) {
      NET_FW_RULE_DIRECTION direction{};
      NET_FW_ACTION action{};
      VARIANT_BOOL rule_enabled = VARIANT_FALSE;
      Bstr application;
      if (SUCCEEDED(rule->get_Direction(&direction)) && direction == NET_FW_RULE_DIR_IN &&
          SUCCEEDED(rule->get_Action(&action)) && action == NET_FW_ACTION_ALLOW &&
          SUCCEEDED(rule->get_Enabled(&rule_enabled)) && rule_enabled == VARIANT_TRUE &&
          SUCCEEDED(rule->get_ApplicationName(application.out())))
        allows = _wcsicmp(application.text().c_str(), executable.c_str()) == 0;
    }
    VariantClear(&item);
  }
  windows.firewall_allows = allows;
}

// The COM facts, on a thread of our own: the caller's thread may have COM set up otherwise.
void com_facts(WindowsFacts& windows, const std::vector<Adapter>& known, const std::wstring& executable) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return;
  windows.profiles = network_profiles(known);
  firewall_facts(windows, executable);
  CoUninitialize();
}

}  // namespace

SystemFacts gather_system_facts() {
  SystemFacts facts;
  facts.platform = Platform::Windows;
  facts.own_pid = GetCurrentProcessId();
  facts.tcp_port = tcp_port_holders(LISTEN_PORT);
  facts.mdns_port.readable = false;  // the system's own DNS service holds it, always
  const auto known = adapters();
  for (const auto& adapter : known) facts.addresses.push_back(adapter.address);

  WindowsFacts windows;
  const std::wstring executable = executable_path();
  windows.executable = platform::utf8_from_utf16(executable);
  facts.own_program = file_identity(executable);
  facts.own_user = process_user(GetCurrentProcess());
  windows.dns_sd_present = platform::dns_sd_api().has_value();
  facts.responder = *windows.dns_sd_present ? ResponderKind::WindowsDnsSd : ResponderKind::Missing;

  facts.browse = browse_while([&windows, &known, &executable] { com_facts(windows, known, executable); });
  facts.windows = std::move(windows);
  return facts;
}

}  // namespace kesto::doctor
