// Windows GUI side of the platform layer: the named-mutex single instance, bringing the running
// window forward, and the error box. The WebView2 window host is not written yet (see Window::create).
#include "platform/platform.hpp"
#include "platform/win32_text.hpp"

#include <windows.h>

namespace plyv::desktop::platform {
namespace {

class MutexInstanceLock final : public InstanceLock {
public:
    // The handle stays open for the life of the process; the system releases it at exit.
    explicit MutexInstanceLock(HANDLE) {}
    // A later start brings this window forward itself.
    void on_present_request(std::function<void()>) override {}
};

}  // namespace

std::unique_ptr<InstanceLock> InstanceLock::acquire(const std::filesystem::path&) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\PlyvaneU1_SingleInstance");
    if (GetLastError() == ERROR_ALREADY_EXISTS) return nullptr;
    if (!mutex) throw PlatformError("CreateMutexW: erreur " + std::to_string(GetLastError()));
    return std::make_unique<MutexInstanceLock>(mutex);
}

void present_running_instance(const std::filesystem::path&, const std::string& title) {
    if (HWND window = FindWindowW(nullptr, widen(title).c_str())) {
        ShowWindow(window, SW_RESTORE);
        SetForegroundWindow(window);
    }
}

void show_error_box(const std::string& title, const std::string& text) {
    MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), MB_OK | MB_ICONERROR);
}

const WebViewComponent& webview_component() {
    static const WebViewComponent component{"WebView2", "Microsoft Edge WebView2 Runtime",
                                            "https://developer.microsoft.com/microsoft-edge/webview2/", "edgechromium",
                                            true};
    return component;
}

// The loader ships beside the program; without it no WebView2 window can be made.
bool webview_available() {
    HMODULE loader = LoadLibraryW(L"WebView2Loader.dll");
    if (!loader) return false;
    FreeLibrary(loader);
    return true;
}

// The WebView2 host (ICoreWebView2Environment/Controller, the bridge through
// ICoreWebView2::AddScriptToExecuteOnDocumentCreated and WebMessageReceived) needs the WebView2 SDK
// headers, which this tool chain lacks; until it is written, opening the window fails openly.
std::unique_ptr<Window> Window::create(WindowOptions) {
    throw PlatformError("fenêtre WebView2 non disponible dans cette version");
}

}  // namespace plyv::desktop::platform
