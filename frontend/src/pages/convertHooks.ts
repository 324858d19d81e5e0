// What both conversion flows share: the list of targets and the reading of the maker's project.
import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../api";
import { errorMessage } from "../errors";
import { readGeometryOffThread } from "../geometry";
import { formatNumber, useI18n } from "../i18n";
import type { ProjectGeometry } from "../model3mf";
import type { Suggestion } from "../types";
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
