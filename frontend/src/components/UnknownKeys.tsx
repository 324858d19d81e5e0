// The typed setting names the printer does not know, each with the nearest name it does know.
import { useI18n } from "../i18n";
import type { UnknownKey } from "../keycheck";

export function UnknownKeys({ unknown, id }: { unknown: UnknownKey[]; id?: string }) {
  const { t } = useI18n();
  if (unknown.length === 0) return null;
  return (
    <div class="hint warn" id={id} role="status" data-testid="unknown-keys">
      <strong>{t("keys.unknownTitle")}</strong>
      <ul>
        {unknown.map((u) => (
          <li key={u.key}>
            <code>{u.key}</code>
            {u.nearest ? (
              <>
                {" → "}
                <code>{u.nearest}</code> ?
              </>
            ) : (
              ` ${t("keys.noNearest")}`
            )}
          </li>
        ))}
      </ul>
    </div>
  );
}
