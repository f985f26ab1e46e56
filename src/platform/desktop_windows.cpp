// The desktop through the shell: Explorer opens folders and selects files,
// and a notification is a balloon of an icon in the notification area. Every
// call runs on the window thread.
#include <windows.h>
// After windows.h:
#include <shellapi.h>
#include <shlobj.h>

#include <cwchar>
#include <string>

#include "platform/desktop.h"
#include "platform/windows_com.h"
#include "platform/windows_text.h"

namespace kesto::platform {

namespace {

// An item list of the shell, freed with the COM allocator.
struct ItemList {
  PIDLIST_ABSOLUTE get = nullptr;
  ItemList() = default;
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ~ItemList() { CoTaskMemFree(get); }
};

// The icon the balloons come from: added with the first notification and
// removed, with its hidden owner window, when the program ends.
class TrayIcon {
 public:
  TrayIcon() {
    owner_ = CreateWindowExW(0, L"STATIC", L"KESTO Receiver", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
  }
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;
  ~TrayIcon() {
    if (added_) {
      NOTIFYICONDATAW data = base();
      Shell_NotifyIconW(NIM_DELETE, &data);
    }
    if (owner_ != nullptr) DestroyWindow(owner_);
  }

  void balloon(const std::wstring& title, const std::wstring& body) {
    if (owner_ == nullptr) return;
    NOTIFYICONDATAW data = base();
    if (!added_) {
      data.uFlags = NIF_ICON | NIF_TIP;
      // The program's own icon (resource 1), else the system's.
      data.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
      if (data.hIcon == nullptr) data.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));
      copy(data.szTip, L"KESTO Receiver");
      added_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
      if (!added_) return;
      data = base();
    }
    data.uFlags = NIF_INFO;
    data.dwInfoFlags = NIIF_INFO;
    copy(data.szInfoTitle, title);
    copy(data.szInfo, body);
    Shell_NotifyIconW(NIM_MODIFY, &data);
  }

 private:
  NOTIFYICONDATAW base() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = owner_;
    data.uID = 1;
    return data;
  }

  // Copies as much as fits, always terminated, never half of a surrogate pair.
  template <std::size_t N>
  static void copy(wchar_t (&to)[N], const std::wstring& from) {
    const std::size_t count = utf16_fitting_length(from, N - 1);
    std::wmemcpy(to, from.data(), count);
    to[count] = L'\0';
  }

  HWND owner_ = nullptr;
  bool added_ = false;
};

}  // namespace

Result<void> open_folder(const std::filesystem::path& folder) {
  if (auto exists = expect_folder(folder); !exists) return exists;
  ComScope com;
  const auto started = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // Values above 32 mean success.
  if (started <= 32) return failure("Cannot open the folder: " + last_error_text());
  return {};
}

Result<void> show_file_in_folder(const std::filesystem::path& file) {
  if (auto exists = expect_file(file); !exists) return exists;
  ComScope com;
  ItemList item;
  if (SUCCEEDED(SHParseDisplayName(file.c_str(), nullptr, &item.get, 0, nullptr)) &&
      SUCCEEDED(SHOpenFolderAndSelectItems(item.get, 0, nullptr, 0))) {
    return {};
  }
  return open_folder(file.parent_path());
}

void notify(std::string_view title, std::string_view body) {
  static TrayIcon icon;
  icon.balloon(utf16_from_utf8(title), utf16_from_utf8(body));
}

}  // namespace kesto::platform
