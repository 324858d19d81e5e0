// Where a project file is dropped or picked; the whole area is the file input's label, so it works from the keyboard too.
import { useRef, useState } from "preact/hooks";
import { useI18n, formatNumber } from "../i18n";
import type { Locale } from "../locale";

export interface DropZoneProps {
  id: string;
  file: File | null;
  maxMb: number | null;
  disabled?: boolean;
  /** Why the picked file could not be read, shown in place of its tick. */
  failure?: string | null;
  /** Sends the same file again, when that may help. */
  onRetry?: () => void;
  onFile: (file: File) => void;
}

// French writes bytes as octets (o, Ko, Mo), as the size limit in the hint does.
const UNITS: Record<Locale, [string, string, string]> = { en: ["B", "KB", "MB"], fr: ["o", "Ko", "Mo"] };

function sizeText(locale: Locale, bytes: number): string {
  const [b, kb, mb] = UNITS[locale];
  if (bytes < 1024) return `${bytes} ${b}`;
  if (bytes < 100 * 1024) return `${formatNumber(locale, bytes / 1024, 1)} ${kb}`;
  return `${formatNumber(locale, bytes / (1024 * 1024), 1)} ${mb}`;
}

export function DropZone({ id, file, maxMb, disabled, failure = null, onRetry, onFile }: DropZoneProps) {
  const { t, locale } = useI18n();
  const [over, setOver] = useState(false);
  const input = useRef<HTMLInputElement>(null);

  const take = (files: FileList | null | undefined) => {
    const picked = files?.[0];
    if (picked) onFile(picked);
  };

  return (
    <div
      class={`dropzone${over ? " over" : ""}${file && !failure ? " has-file" : ""}${failure ? " failed" : ""}${disabled ? " disabled" : ""}`}
      data-testid="dropzone"
      data-state={failure ? "failed" : file ? "read" : "empty"}
      onDragOver={(e) => {
        e.preventDefault();
        if (!disabled) setOver(true);
      }}
      onDragLeave={() => setOver(false)}
      onDrop={(e) => {
        e.preventDefault();
        setOver(false);
        if (!disabled) take(e.dataTransfer?.files);
      }}
    >
      <input
        ref={input}
        id={id}
        class="visually-hidden"
        type="file"
        accept=".3mf,model/3mf,application/vnd.ms-package.3dmanufacturing-3dmodel+xml"
        disabled={disabled}
        onChange={(e) => {
          take((e.currentTarget as HTMLInputElement).files);
          (e.currentTarget as HTMLInputElement).value = ""; // picking the same file again still reports it
        }}
      />
      <label for={id} class="dropzone-label">
        {file && failure ? (
          <>
            <span class="dropzone-icon failed" aria-hidden="true">
              ✕
            </span>
            <span class="dropzone-title">
              <span class="visually-hidden">{t("drop.failed")}: </span>
              {file.name}
            </span>
            <span class="dropzone-failure" role="alert" data-testid="drop-failure">
              {failure}
            </span>
            <span class="dropzone-hint">
              <span class="link-like">{t("drop.change")}</span>
            </span>
          </>
        ) : file ? (
          <>
            <span class="dropzone-icon" aria-hidden="true">
              ✓
            </span>
            <span class="dropzone-title">
              <span class="visually-hidden">{t("drop.selected")}: </span>
              {file.name}
            </span>
            <span class="dropzone-hint">
              {sizeText(locale, file.size)} ·{" "}
              <span class="link-like">{t("drop.change")}</span>
            </span>
          </>
        ) : (
          <>
            <span class="dropzone-icon" aria-hidden="true">
              ⬆
            </span>
            <span class="dropzone-title">{t("drop.title")}</span>
            <span class="dropzone-hint">
              {t("drop.or")} <span class="link-like">{t("drop.pick")}</span>
            </span>
            {maxMb !== null && <span class="dropzone-hint small">{t("drop.hint", { max: maxMb })}</span>}
          </>
        )}
      </label>
      {file && failure && onRetry && (
        <button type="button" class="button small dropzone-retry" data-testid="drop-retry" onClick={onRetry}>
          {t("common.retry")}
        </button>
      )}
    </div>
  );
}
