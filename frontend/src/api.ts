// Calls to the service's HTTP API; every failure becomes an ApiError holding the text to show.
import { ApiError, readHttpError, type ErrorTexts } from "./errors";
import type { Locale } from "./locale";
import type {
  AppConfig,
  BambuProfile,
  ConvertResult,
  ProfileDescriptor,
  RuleSummary,
  Suggestion,
  TestMatchResult,
  UpdateInfo,
} from "./types";

let errorTexts: ErrorTexts = {
  network: "The service cannot be reached. Check that Plyvane U1 is still running.",
  http: "The service answered with an error (HTTP {status}).",
};

/** The interface sets these when the language changes, so messages made here follow it. */
export function setErrorTexts(texts: ErrorTexts): void {
  errorTexts = texts;
}

let language: Locale | null = null;

/**
 * The interface's language, sent with every request so that the service words its report and refusals in it
 * whatever its own settings; until the page has one, the browser's Accept-Language speaks.
 */
export function setServiceLanguage(locale: Locale): void {
  language = locale;
}

function languageHeaders(): Record<string, string> {
  return language ? { "X-Plyvane-Language": language } : {};
}

async function request<T>(method: string, path: string, body?: unknown): Promise<T> {
  let response: Response;
  try {
    response = await fetch(path, {
      method,
      headers: {
        Accept: "application/json",
        ...(body === undefined ? {} : { "Content-Type": "application/json" }),
        ...languageHeaders(),
      },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch {
    throw new ApiError(errorTexts.network, 0);
  }
  const text = await response.text().catch(() => "");
  if (!response.ok) throw readHttpError(response.status, text, errorTexts);
  try {
    return JSON.parse(text) as T;
  } catch {
    throw readHttpError(response.status, text, errorTexts);
  }
}

export interface UploadProgress {
  loaded: number;
  total: number;
}

export interface UploadCallbacks {
  onProgress?: (progress: UploadProgress) => void;
  /** The whole body has been sent; the service is now working on it. */
  onUploaded?: () => void;
}

/** Posts a multipart form with XMLHttpRequest, the only browser API that reports upload progress. */
export function postForm<T>(path: string, form: FormData, callbacks: UploadCallbacks = {}): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", path);
    xhr.setRequestHeader("Accept", "application/json");
    for (const [name, value] of Object.entries(languageHeaders())) xhr.setRequestHeader(name, value);
    xhr.upload.addEventListener("progress", (event) => {
      if (event.lengthComputable) callbacks.onProgress?.({ loaded: event.loaded, total: event.total });
    });
    xhr.upload.addEventListener("load", () => callbacks.onUploaded?.());
    xhr.addEventListener("load", () => {
      const text = typeof xhr.responseText === "string" ? xhr.responseText : "";
      if (xhr.status < 200 || xhr.status >= 300) {
        reject(readHttpError(xhr.status, text, errorTexts));
        return;
      }
      try {
        resolve(JSON.parse(text) as T);
      } catch {
        reject(readHttpError(xhr.status, text, errorTexts));
      }
    });
    xhr.addEventListener("error", () => reject(new ApiError(errorTexts.network, 0)));
    xhr.addEventListener("abort", () => reject(new ApiError(errorTexts.network, 0)));
    xhr.send(form);
  });
}

const enc = encodeURIComponent;

export const api = {
  config: () => request<AppConfig>("GET", "/api/config"),
  profiles: () => request<ProfileDescriptor[]>("GET", "/api/profiles"),
  bambuProfiles: () => request<BambuProfile[]>("GET", "/api/bambu-profiles"),
  suggest: (file: File, callbacks: UploadCallbacks = {}) => {
    const form = new FormData();
    form.append("file", file, file.name);
    return postForm<Suggestion>("/api/suggest-profile", form, callbacks);
  },
  convert: (path: "/api/convert" | "/api/convert-bambu", form: FormData, callbacks: UploadCallbacks) =>
    postForm<ConvertResult>(path, form, callbacks),
  downloadUrl: (jobId: string) => `/api/download/${enc(jobId)}`,
  rules: () => request<RuleSummary[]>("GET", "/api/rules"),
  rule: (name: string) => request<{ name: string; yaml_text: string }>("GET", `/api/rules/${enc(name)}`),
  putRule: (name: string, yamlText: string) =>
    request<{ status: string; path: string }>("PUT", `/api/rules/${enc(name)}`, { yaml_text: yamlText }),
  createRule: (yamlText: string) =>
    request<{ status: string; name: string; path: string }>("POST", "/api/rules", { yaml_text: yamlText }),
  deleteRule: (name: string) => request<{ status: string }>("DELETE", `/api/rules/${enc(name)}`),
  testMatch: (file: File) => {
    const form = new FormData();
    form.append("file", file, file.name);
    return postForm<TestMatchResult>("/api/rules/test-match", form);
  },
  checkKeys: (keys: string[]) =>
    request<{ printer: string; unknown: { key: string; nearest: string | null }[] }>("POST", "/api/check/keys", { keys }),
  checkUpdates: (force: boolean) => request<UpdateInfo>("GET", `/api/updates/check${force ? "?force=true" : ""}`),
  installUpdate: () => request<Record<string, unknown>>("POST", "/api/updates/install"),
  feedback: (page: string, message: string, email: string) => {
    const form = new FormData();
    form.append("page", page);
    form.append("message", message);
    form.append("email", email);
    return postForm<{ ok: boolean }>("/api/feedback", form);
  },
};
