// The finished conversion: download, spool-swap checklist and the report's sections as folding panels.
import { useRef, useState } from "preact/hooks";
import { api } from "../api";
import { useI18n, formatNumber } from "../i18n";
import type { ConvertResult, FilamentFact, Section, SwapInstruction } from "../types";
import type { Merge } from "../slotmap";
import { createContext } from "preact";
import { useContext } from "preact/hooks";
import {
  cellValue,
  columnLabel,
  groupSections,
  groupTitle,
  sectionSummary,
  placementRows,
  sectionId,
  sectionTitle,
  settingLabel,
  valueText,
  warningText,
  type Cell,
  type ReportMode,
} from "../report";
import { Breakable } from "./Breakable";
import { Swatch } from "./Swatch";

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

/**
 * Whether the report shows each setting's stored name beside the slicer's own name for it; settings the slicer
 * names nowhere are shown only then. `reveal` turns it on.
 */
const ShowKeys = createContext<{ show: boolean; reveal: () => void }>({ show: false, reveal: () => {} });

/** A setting as the slicer names it, its stored key folded away until asked for; a key without a name stays. */
function SettingName({ name }: { name: string }) {
  const { locale } = useI18n();
  const showKeys = useContext(ShowKeys).show;
  const label = settingLabel(name, locale);
  if (!label) return <Breakable text={name} />;
  return (
    <>
      <span class="setting-label">{label}</span>
      {showKeys && (
        <code class="setting-key" data-testid="setting-key">
          <Breakable text={name} />
        </code>
      )}
    </>
  );
}

function CellView({ cell }: { cell: Cell }) {
  if ("text" in cell) return <>{cell.text}</>;
  if (cell.pairs.length === 0) return <>—</>;
  return (
    <ul class="pairs">
      {cell.pairs.map(([k, v], i) => (
        <li key={i}>
          <span class="key">
            <SettingName name={k} />
          </span>
          {v !== "" && <span> {v}</span>}
        </li>
      ))}
    </ul>
  );
}

/** The rows a setting's stored key alone would label, folded into one line until the names are shown. */
function UnnamedNote({ count }: { count: number }) {
  const { t } = useI18n();
  const { reveal } = useContext(ShowKeys);
  if (count === 0) return null;
  return (
    <p class="muted small unnamed-note" data-testid="unnamed-note">
      {t(count === 1 ? "report.unnamed.one" : "report.unnamed", { n: count })}{" "}
      <button type="button" class="button small ghost" onClick={reveal}>
        {t("report.showUnnamed")}
      </button>
    </p>
  );
}

export function DetailsView({ details, mode }: { details: unknown; mode: ReportMode }) {
  const { t, locale } = useI18n();
  const { show } = useContext(ShowKeys);
  const named = (key: unknown) => show || typeof key !== "string" || settingLabel(key, locale) !== null;
  if (Array.isArray(details)) {
    if (details.length === 0) return <p class="muted small">{t("details.empty")}</p>;
    if (details.every(isRecord)) {
      const columns: string[] = [];
      for (const row of details) for (const key of Object.keys(row)) if (!columns.includes(key)) columns.push(key);
      const rows = details.filter((row) => named(row["key"]));
      return (
        <>
        {rows.length > 0 && <div class="table-wrap">
          <table class="data">
            <thead>
              <tr>
                {columns.map((c) => (
                  <th key={c} scope="col">
                    {columnLabel(c, t, mode)}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {rows.map((row, i) => (
                <tr key={i}>
                  {columns.map((c) => (
                    <td key={c} class={c === "key" ? "setting" : undefined}>
                      {c === "key" && typeof row[c] === "string" ? <SettingName name={row[c]} /> : <CellView cell={cellValue(c, row[c], t, mode, row)} />}
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>}
        <UnnamedNote count={details.length - rows.length} />
        </>
      );
    }
    return (
      <ul class="plain-list mono small">
        {details.map((item, i) => (
          <li key={i}>{typeof item === "string" ? <SettingName name={item} /> : <Breakable text={valueText(item)} />}</li>
        ))}
      </ul>
    );
  }
  if (isRecord(details)) {
    const all = Object.entries(details);
    if (all.length === 0) return <p class="muted small">{t("details.empty")}</p>;
    const entries = all.filter(([key]) => named(key));
    return (
      <>
      {entries.length > 0 && <div class="table-wrap">
        <table class="data">
          <thead>
            <tr>
              <th scope="col">{t("details.key")}</th>
              <th scope="col">{t("details.value")}</th>
            </tr>
          </thead>
          <tbody>
            {entries.map(([key, value]) => (
              <tr key={key}>
                <td class="setting">
                  <SettingName name={key} />
                </td>
                <td>{valueText(value)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>}
      <UnnamedNote count={all.length - entries.length} />
      </>
    );
  }
  return <p class="small">{valueText(details)}</p>;
}

function PairsTable({ rows }: { rows: [string, string][] }) {
  return (
    <div class="table-wrap">
      <table class="data">
        <tbody>
          {rows.map(([label, value]) => (
            <tr key={label}>
              <th scope="row">{label}</th>
              <td>{value}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function SectionPanel({ section, mode }: { section: Section; mode: ReportMode }) {
  const { t } = useI18n();
  return (
    <details class="panel">
      <summary>
        <span class="panel-title">{sectionTitle(section, t)}</span>
        <span class="panel-summary">{sectionSummary(section, t, mode)}</span>
      </summary>
      <div class="panel-body">
        {sectionId(section) === "placement" && placementRows(section.details, t) ? (
          <PairsTable rows={placementRows(section.details, t)!} />
        ) : (
          <DetailsView details={section.details} mode={mode} />
        )}
      </div>
    </details>
  );
}

export function SwapChecklist({ instructions }: { instructions: SwapInstruction[] }) {
  const { t, locale } = useI18n();
  const [done, setDone] = useState<Set<number>>(new Set());
  const ordered = instructions.map((ins, i) => ({ ins, i })).sort((a, b) => a.ins.z - b.ins.z || a.ins.toolhead - b.ins.toolhead);
  const toggle = (i: number) => {
    const next = new Set(done);
    if (next.has(i)) next.delete(i);
    else next.add(i);
    setDone(next);
  };
  return (
    <section class="swaps" data-testid="swap-checklist">
      <h3 class="subhead">{t("swaps.title")}</h3>
      <p class="muted small">{t("swaps.intro")}</p>
      <ol class="checklist">
        {ordered.map(({ ins, i }) => (
          <li key={i} class={done.has(i) ? "done" : ""}>
            <label>
              <input type="checkbox" checked={done.has(i)} onChange={() => toggle(i)} />
              <span class="swap-z">{t("swaps.at", { z: formatNumber(locale, ins.z, 2) })}</span>
              <span class="swap-head">{t("swaps.toolhead", { t: ins.toolhead })}</span>
              <span class="swap-colours" aria-hidden="true">
                <Swatch colour={ins.from_colour} size="sm" /> → <Swatch colour={ins.to_colour} size="sm" />
              </span>
              <span class="swap-label">{ins.label}</span>
            </label>
          </li>
        ))}
      </ol>
    </section>
  );
}

export interface ResultViewProps {
  result: ConvertResult;
  mode: ReportMode;
  /** The profile the conversion used, as the list named it. */
  profile?: string | null;
  /** The service no longer holds the file: the page converts once more. */
  onConvertAgain?: () => void;
  /** The map, profile or options changed since: the file no longer matches what the page shows. */
  stale?: boolean;
  /** Filaments the conversion's map put on a toolhead another one already prints from. */
  merges?: Merge[];
  filaments?: FilamentFact[];
  /** The id of the control that fixes an error of the output's check. */
  fixTarget?: string;
}

/** One filament merged onto another's toolhead, both swatches shown. */
function MergeLine({ merge, filaments }: { merge: Merge; filaments: FilamentFact[] }) {
  const { t } = useI18n();
  const name = (slot: number) => {
    const f = filaments[slot];
    return t("slots.filament", { n: slot + 1 }) + (f?.filament_type ? ` (${f.filament_type})` : "");
  };
  return (
    <li data-testid="merge" data-kept={merge.kept + 1} data-merged={merge.merged + 1}>
      <span class="merge-swatches">
        <Swatch colour={filaments[merge.merged]?.colour} size="sm" label={name(merge.merged)} /> →{" "}
        <Swatch colour={filaments[merge.kept]?.colour} size="sm" label={name(merge.kept)} />
      </span>{" "}
      {t(merge.together ? "result.mergeTogether" : "result.mergeSwap", { merged: name(merge.merged), kept: name(merge.kept), t: merge.toolhead + 1 })}
    </li>
  );
}

/** A finding of the output's own check that makes the file unfit to print as it is. */
function isCheckError(w: { evidence?: Record<string, unknown> }): boolean {
  return w.evidence?.["severity"] === "error";
}

export function ResultView({ result, mode, profile, onConvertAgain, stale = false, merges = [], filaments = [], fixTarget }: ResultViewProps) {
  const { t } = useI18n();
  const sections = result.diff?.sections ?? [];
  const swaps = result.diff?.report?.swap_instructions ?? [];
  const warnings = result.diff?.report?.warnings ?? [];
  const broken = warnings.some(isCheckError);
  // Errors first, then what the maker should look at.
  const ordered = [...warnings.filter(isCheckError), ...warnings.filter((w) => !isCheckError(w))];
  const fix = (event: MouseEvent) => {
    if (!fixTarget) return;
    event.preventDefault();
    const target = document.getElementById(fixTarget);
    target?.scrollIntoView({ behavior: "smooth", block: "start" });
    target?.focus({ preventScroll: true });
  };
  // The warnings are shown first and in full; their section would only repeat them.
  const panels = sections.filter((s) => sectionId(s) !== "check");
  const groups = groupSections(panels);
  const [showKeys, setShowKeys] = useState(false);
  const [allOpen, setAllOpen] = useState(false);
  const [expired, setExpired] = useState(false);
  const confirmed = useRef(false);
  const href = api.downloadUrl(result.job_id);
  // The service drops finished files after a few minutes; a browser would only show a failed download.
  const download = (event: MouseEvent) => {
    if (confirmed.current) {
      confirmed.current = false;
      return;
    }
    event.preventDefault();
    const link = event.currentTarget as HTMLAnchorElement;
    const follow = () => {
      confirmed.current = true;
      link.click();
    };
    fetch(href, { method: "HEAD" })
      .then((answer) => (answer.ok ? follow() : setExpired(true)))
      .catch(follow);
  };
  return (
    <div class={`result${broken ? " result-error" : ""}${stale ? " result-stale" : ""}`} data-testid="result" data-state={broken ? "error" : "ok"} data-stale={stale ? "yes" : "no"}>
      {stale && (
        <div class="notice notice-info" role="status" data-testid="result-stale">
          <span>{t("result.stale")}</span>
        </div>
      )}
      <div class="result-head">
        <div>
          <h3 class="result-title">
            {broken ? (
              <>
                <span class="error-icon" aria-hidden="true">
                  ✕
                </span>{" "}
                {t("result.failedCheck", { name: result.download_name })}
              </>
            ) : (
              t("result.done", { name: result.download_name })
            )}
          </h3>
          {profile && (
            <p class="result-profile" data-testid="result-profile">
              {t("result.profile", { name: profile })}
            </p>
          )}
          <p class="muted small">{t("result.expires")}</p>
        </div>
        {stale ? (
          <button type="button" class={`button large ${broken ? "secondary" : "primary"}`} disabled data-testid="download" aria-describedby="result-stale-why">
            ⬇ {t("result.download", { name: result.download_name })}
          </button>
        ) : (
          <a class={`button large ${broken ? "secondary" : "primary"}`} href={href} download={result.download_name} data-testid="download" onClick={download}>
            ⬇ {t(broken ? "result.downloadAnyway" : "result.download", { name: result.download_name })}
          </a>
        )}
      </div>
      {stale && (
        <p class="muted small" id="result-stale-why">
          {t("result.staleHint")}
        </p>
      )}
      {(ordered.length > 0 || merges.length > 0) && (
        <div class={broken ? "notice notice-error check-list" : "hint warn"} data-testid="check-before-printing" role="alert">
          <strong>{t("result.check")}</strong>
          <ul>
            {ordered.map((w, i) => (
              <li key={i} class={isCheckError(w) ? "check-error" : undefined} data-code={w.code}>
                {warningText(w, t)}
              </li>
            ))}
            {merges.map((m) => (
              <MergeLine key={`${m.toolhead}-${m.merged}`} merge={m} filaments={filaments} />
            ))}
          </ul>
          {broken && fixTarget && (
            <a class="button small" href={`#${fixTarget}`} onClick={fix} data-testid="fix-in-map">
              {t(mode === "u1" ? "result.fixInMap" : "result.fixProfile")}
            </a>
          )}
        </div>
      )}
      {expired && (
        <div class="notice notice-warning" role="alert" data-testid="download-expired">
          <span>{t("result.expired")}</span>
          {onConvertAgain && (
            <button type="button" class="button small" onClick={onConvertAgain}>
              {t("convert.again")}
            </button>
          )}
        </div>
      )}
      {result.diff?.report?.swap_pauses_skipped_painted && <p class="hint warn">{t("result.skippedPainted")}</p>}
      {swaps.length > 0 && <SwapChecklist instructions={swaps} />}
      <div class="report-head">
        <h3 class="subhead">{t("result.sections")}</h3>
        {panels.length > 0 && (
          <button
            type="button"
            class="button small ghost"
            data-testid="expand-all"
            onClick={(e) => {
              const panelsHere = [...((e.currentTarget as HTMLElement).closest(".result")?.querySelectorAll("details.panel") ?? [])] as HTMLDetailsElement[];
              const open = !allOpen; // as the button reads
              panelsHere.forEach((d) => (d.open = open));
              setAllOpen(open);
            }}
          >
            {allOpen ? t("report.collapseAll") : t("report.expandAll")}
          </button>
        )}
        {panels.length > 0 && (
          <label class="check small">
            <input type="checkbox" checked={showKeys} data-testid="show-keys" onChange={(e) => setShowKeys((e.currentTarget as HTMLInputElement).checked)} />
            <span>{t("report.showKeys")}</span>
          </label>
        )}
      </div>
      {panels.length === 0 ? (
        <p class="muted">{t("result.noChanges")}</p>
      ) : (
        <ShowKeys.Provider value={{ show: showKeys, reveal: () => setShowKeys(true) }}>
          {groups.map(({ group, sections: inGroup }) => (
            <section key={group} class="report-group" data-testid={`report-group-${group}`}>
              <h4 class="group-title">{groupTitle(group, t, mode)}</h4>
              <div class="panels">
                {inGroup.map((s, i) => (
                  <SectionPanel key={`${s.title}-${i}`} section={s} mode={mode} />
                ))}
              </div>
            </section>
          ))}
        </ShowKeys.Provider>
      )}
    </div>
  );
}
