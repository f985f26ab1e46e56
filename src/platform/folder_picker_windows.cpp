#include <shobjidl.h>
#include <windows.h>

#include "platform/folder_picker.h"
#include "platform/windows_com.h"

namespace kesto::platform {

namespace {

// Releases a COM interface when it goes away.
template <class Interface>
struct ComPtr {
  Interface* get = nullptr;
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (get) get->Release();
  }
};

}  // namespace

std::optional<std::filesystem::path> pick_folder(const std::optional<std::filesystem::path>& start) {
  ComScope com;
  if (FAILED(com.result) && com.result != RPC_E_CHANGED_MODE) return std::nullopt;
  ComPtr<IFileOpenDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                              reinterpret_cast<void**>(&dialog.get)))) {
    return std::nullopt;
  }
  FILEOPENDIALOGOPTIONS options = 0;
  if (FAILED(dialog.get->GetOptions(&options)) ||
      FAILED(dialog.get->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM))) {
    return std::nullopt;
  }
  if (start) {
    ComPtr<IShellItem> folder;
    if (SUCCEEDED(SHCreateItemFromParsingName(start->c_str(), nullptr, IID_IShellItem,
                                              reinterpret_cast<void**>(&folder.get)))) {
      dialog.get->SetFolder(folder.get);
    }
  }
  // Owned by the program's window (the thread's active one), so the dialog stays
  // in front of it and the window takes no clicks while it is open. Cancelling,
  // like any failure, picks nothing.
  if (FAILED(dialog.get->Show(::GetActiveWindow()))) return std::nullopt;
  ComPtr<IShellItem> result;
  if (FAILED(dialog.get->GetResult(&result.get))) return std::nullopt;
  PWSTR path = nullptr;
  if (FAILED(result.get->GetDisplayName(SIGDN_FILESYSPATH, &path))) return std::nullopt;
  std::filesystem::path picked(path);
  CoTaskMemFree(path);
  return picked;
}

}  // namespace kesto::platform
