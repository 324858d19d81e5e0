// What both conversion flows share: the list of targets, the reading of the maker's project, the choices and the conversion.
import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../api";
import { ApiError, errorMessage } from "../errors";
import { readGeometryOffThread } from "../geometry";
import { formatNumber, useI18n } from "../i18n";
import type { ProjectGeometry } from "../model3mf";
import type { ConvertResult, Suggestion } from "../types";
import { looksLikeMesh, retryable } from "../upload";

export type Mode = "u1" | "bambu";

export interface TargetOption {
  id: string;
  /** The printer model for Bambu targets, compared with the project's own printer. */
  label: string;
  detail: string | null;
  nozzles?: number;
  nozzle_diameter?: number | null;
}

/** The reference profiles (U1) or Bambu printers to convert for, with a way to ask again after a failure. */
export function useTargets(mode: Mode) {
  const { t } = useI18n();
  const [targets, setTargets] = useState<TargetOption[] | null>(null);
  const [targetsError, setTargetsError] = useState<string | null>(null);
  const loadTargets = () => {
    setTargetsError(null);
    const load =
      mode === "u1"
        ? api.profiles().then((list) =>
            list.map((p) => ({ id: p.id, label: p.display_name, detail: p.source === "user" ? t("profile.user") : null })),
          )
        : api.bambuProfiles().then((list) =>
            list.map((p) => ({ id: p.id, label: p.name, detail: null, nozzles: p.nozzles, nozzle_diameter: p.nozzle_diameter })),
          );
    load.then(setTargets).catch((err) => setTargetsError(errorMessage(err, { network: t("error.network"), http: t("error.http") })));
  };
  useEffect(loadTargets, [mode]);
  return { targets, targetsError, loadTargets };
}

/** Reading a project: first its upload (a real percentage), then the service's reading of it. */
export type Reading = { kind: "sending"; percent: number } | { kind: "reading" } | null;

/**
 * The maker's project as the service reads it (its facts) and, for the U1's bed view, its geometry read in a
 * worker. `onPicked` runs when another file is picked, `onFacts` when its facts arrive.
 */
export function useProjectReading(mode: Mode, maxMb: number | null, onPicked: () => void, onFacts: (facts: Suggestion) => void) {
  const { t, locale } = useI18n();
  const [file, setFile] = useState<File | null>(null);
  const [facts, setFacts] = useState<Suggestion | null>(null);
  const [factsError, setFactsError] = useState<string | null>(null);
  // Sending the same file again may help (a dropped connection, a busy service), not a file that is no project.
  const [factsRetry, setFactsRetry] = useState(false);
  const [reading, setReading] = useState<Reading>(null);
  const [geometry, setGeometry] = useState<ProjectGeometry | null>(null);
  // Answers come later: only the file still shown takes them.
  const shown = useRef<File | null>(null);

  const readFacts = (picked: File) => {
    api
      .suggest(picked, {
        onProgress: ({ loaded, total }) => setReading({ kind: "sending", percent: total > 0 ? Math.round((loaded / total) * 100) : 0 }),
        onUploaded: () => setReading({ kind: "reading" }),
      })
      .then((found) => {
        if (shown.current !== picked) return;
        setFacts(found);
        onFacts(found);
      })
      .catch((err) => {
        if (shown.current !== picked) return;
        setFactsError(errorMessage(err, { network: t("error.network"), http: t("error.http") }));
        setFactsRetry(retryable(err));
      })
      .finally(() => shown.current === picked && setReading(null));
    if (mode === "u1") {
      // Off the page's thread: a model of a hundred megabytes would otherwise hold the page still while it unpacks.
      readGeometryOffThread(picked).then((found) => shown.current === picked && setGeometry(found));
    }
  };

  const chooseFile = (picked: File) => {
    shown.current = picked;
    setFile(picked);
    setFacts(null);
    setFactsError(null);
    setFactsRetry(false);
    setGeometry(null);
    onPicked();
    if (maxMb !== null && picked.size > maxMb * 1024 * 1024) {
      setFactsError(t("error.tooLarge", { size: formatNumber(locale, picked.size / (1024 * 1024), 1), max: maxMb }));
      return;
    }
    setReading({ kind: "sending", percent: 0 });
    looksLikeMesh(picked).then((mesh) => {
      if (shown.current !== picked) return;
      if (!mesh) return readFacts(picked);
      setReading(null);
      setFactsError(t("drop.mesh"));
    });
  };

  const retry = factsRetry && file ? () => chooseFile(file) : undefined;
  return { file, facts, factsError, reading, geometry, chooseFile, retry };
}

/** The choices both flows offer: the target, rules, speed limits and the maker's own overrides. */
export function useConvertOptions() {
  const [profileId, setProfileId] = useState("");
  const [applyRules, setApplyRules] = useState(true);
  const [clampSpeeds, setClampSpeeds] = useState(true);
  const [overrides, setOverrides] = useState("");
  /** Puts the shared choices into a conversion's form. */
  const fill = (form: FormData) => {
    form.append("reference_profile", profileId);
    form.append("apply_rules", applyRules ? "true" : "false");
    form.append("clamp_speeds", clampSpeeds ? "true" : "false");
    form.append("advanced_overrides", overrides.trim() === "" ? "{}" : overrides);
  };
  return { profileId, setProfileId, applyRules, setApplyRules, clampSpeeds, setClampSpeeds, overrides, setOverrides, fill };
}

/** Sending a conversion: its upload (a real percentage), then the service's work on it. */
export type Phase = { kind: "idle" } | { kind: "uploading"; percent: number } | { kind: "working" };

export interface ConversionRequest {
  file: File | null;
  facts: Suggestion | null;
  profileId: string;
  /** The profile as the list names it, for the result. */
  profileName: string;
  /** Adds the flow's own fields to the form. */
  fill: (form: FormData) => void;
  /** The choices the result is made with, as one text: a later different text makes the result stale. */
  choices: string;
  /** Runs with the answer before it is shown. */
  onAnswer?: (answer: ConvertResult) => void;
}

/**
 * One conversion at a time for a flow: it sends the project (the kept upload when the service holds it, the file
 * again once that was swept), holds the answer and what it was made with, and says what went wrong.
 */
export function useConversion(mode: Mode, maxMb: number | null) {
  const { t, locale } = useI18n();
  const [phase, setPhase] = useState<Phase>({ kind: "idle" });
  const [result, setResult] = useState<ConvertResult | null>(null);
  const [resultProfile, setResultProfile] = useState<string | null>(null);
  const [resultChoices, setResultChoices] = useState<string | null>(null);
  const [convertError, setConvertError] = useState<string | null>(null);
  const prefix = mode === "u1" ? "u1" : "bambu";

  const clear = () => {
    setResult(null);
    setConvertError(null);
  };
  const convert = ({ file, facts, profileId, profileName, fill, choices, onAnswer }: ConversionRequest) => {
    setConvertError(null);
    if (!file) return setConvertError(t("convert.needFile"));
    if (!facts) return setConvertError(t("convert.needFacts"));
    if (!profileId) return setConvertError(t("convert.needProfile"));
    if (maxMb !== null && file.size > maxMb * 1024 * 1024) {
      return setConvertError(t("error.tooLarge", { size: formatNumber(locale, file.size / (1024 * 1024), 1), max: maxMb }));
    }
    const form = (withFile: boolean) => {
      const f = new FormData();
      if (withFile || !facts.upload_token) f.append("file", file, file.name);
      else f.append("upload_token", facts.upload_token);
      fill(f);
      return f;
    };
    setResult(null);
    setPhase({ kind: "uploading", percent: 0 });
    const send = (withFile: boolean) =>
      api.convert(mode === "u1" ? "/api/convert" : "/api/convert-bambu", form(withFile), {
        onProgress: ({ loaded, total }) => setPhase({ kind: "uploading", percent: total > 0 ? Math.round((loaded / total) * 100) : 0 }),
        onUploaded: () => setPhase({ kind: "working" }),
      });
    send(false)
      // The kept upload is swept after a few minutes: then the file goes again.
      .catch((err) => (err instanceof ApiError && err.status === 410 && facts.upload_token ? send(true) : Promise.reject(err)))
      .then((answer) => {
        onAnswer?.(answer);
        setResult(answer);
        setResultChoices(choices);
        setResultProfile(profileName);
        window.setTimeout(() => document.getElementById(`${prefix}-result`)?.scrollIntoView({ behavior: "smooth", block: "start" }), 50);
      })
      .catch((err) => setConvertError(errorMessage(err, { network: t("error.network"), http: t("error.http") })))
      .finally(() => setPhase({ kind: "idle" }));
  };
  /** Whether the shown result was made with other choices than `choices`. */
  const staleFor = (choices: string) => result !== null && resultChoices !== null && resultChoices !== choices;
  return { phase, busy: phase.kind !== "idle", result, resultProfile, convertError, setConvertError, clear, convert, staleFor };
}
