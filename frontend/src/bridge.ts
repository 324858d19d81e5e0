// The desktop program's page bridge (window.plyvane); absent when the page runs in an ordinary browser.

export interface PlyvaneBridge {
  get_version(): Promise<string>;
  get_exe_path(): Promise<string>;
  quit_app(): Promise<void>;
}

declare global {
  interface Window {
    plyvane?: Partial<PlyvaneBridge>;
  }
}

export function currentBridge(): PlyvaneBridge | null {
  const candidate = typeof window === "undefined" ? undefined : window.plyvane;
  if (
    candidate &&
    typeof candidate.get_version === "function" &&
    typeof candidate.get_exe_path === "function" &&
    typeof candidate.quit_app === "function"
  ) {
    return candidate as PlyvaneBridge;
  }
  return null;
}

/** The desktop program may inject the bridge after the page's scripts ran, so look for it a little while. */
export function waitForBridge(timeoutMs = 3000): Promise<PlyvaneBridge | null> {
  return new Promise((resolve) => {
    const started = Date.now();
    const look = () => {
      const found = currentBridge();
      if (found || Date.now() - started >= timeoutMs) resolve(found);
      else window.setTimeout(look, 100);
    };
    look();
  });
}
