// A message box for errors, warnings and confirmations; errors are announced to screen readers.
import type { ComponentChildren } from "preact";

export interface NoticeProps {
  kind: "error" | "warning" | "info" | "success";
  children: ComponentChildren;
  action?: { label: string; onClick: () => void };
  testId?: string;
}

export function Notice({ kind, children, action, testId }: NoticeProps) {
  return (
    <div class={`notice notice-${kind}`} role={kind === "error" ? "alert" : "status"} data-testid={testId}>
      <div class="notice-text">{children}</div>
      {action && (
        <button type="button" class="button small" onClick={action.onClick}>
          {action.label}
        </button>
      )}
    </div>
  );
}
