// Shapes of the service's JSON answers, as far as the interface reads them.
import type { FilamentUsage } from "./slotmap";

export interface AppConfig {
  locale: string;
  desktop: boolean;
  local_app: boolean;
  rules_readonly: boolean;
  max_upload_mb: number;
  app_name: string;
  version: string;
  updates_enabled: boolean;
  update_manifest_url: string;
}

export interface ProfileDescriptor {
  id: string;
  display_name: string;
  path: string;
  source: string;
  layer_height: string | null;
  printer_variant: string | null;
}

export interface BambuProfile {
  id: string;
  name: string;
  /** How many nozzles the printer has, and the first one's diameter in mm. */
  nozzles?: number;
  nozzle_diameter?: number | null;
}

export interface FilamentFact {
  index: number;
  settings_id: string | null;
  filament_type: string | null;
  vendor: string | null;
  colour: string | null;
}

export interface Suggestion {
  profile_id: string;
  display_name: string;
  source_printer: string;
  already_converted: boolean;
  filaments: FilamentFact[];
  is_painted_model: boolean;
  is_multiplate: boolean;
  is_oversized: boolean;
  is_colour_mixed: boolean;
  source_slicer: string | null;
  matched_on: { layer_height: unknown; print_settings_id: unknown };
  /** Names the upload the service keeps for a few minutes, so converting does not send it again. */
  upload_token?: string;
  /** The project's first nozzle in mm, when it says. */
  nozzle_diameter?: number | null;
  /** What the model prints with, as the service read it; an older service sends none. */
  filament_usage?: FilamentUsage;
}

export interface Section {
  /** Stable: "check", "clamped", "slots"…; an older service sends titles only. */
  id?: string;
  title: string;
  summary: string;
  details: unknown;
  /** "check", "changed", "carried" or "profile"; an older service names none. */
  group?: string;
}

export interface SwapInstruction {
  z: number;
  toolhead: number;
  from_slot: number;
  to_slot: number;
  from_colour: string;
  to_colour: string;
  label: string;
}

/** Something the maker must act on before printing, as the service reports it. */
export interface ReportWarning {
  code: string;
  message: string;
  evidence: Record<string, unknown>;
}

export interface ConvertResult {
  job_id: string;
  download_name: string;
  diff: {
    report: {
      swap_instructions?: SwapInstruction[];
      swap_pauses_skipped_painted?: boolean;
      warnings?: ReportWarning[];
      [key: string]: unknown;
    };
    sections: Section[];
    counts: Record<string, number>;
  };
}

export interface RuleSummary {
  name: string;
  file_key: string;
  description: string;
  enabled: boolean;
  priority: number;
  match: Record<string, unknown>;
  overrides: Record<string, unknown>;
  source_path: string;
}

export interface TestMatchResult {
  context: { settings_ids: string[]; vendors: string[]; types: string[]; base_profile: string };
  matches: { rule_name: string; priority: number; evidence: Record<string, unknown>; overrides: Record<string, unknown> }[];
}

export interface UpdateInfo {
  available: boolean;
  current_version: string;
  latest_version: string;
  notes_fr: string;
  notes_en: string;
  download_url: string;
  sha256: string;
  size_bytes: number;
  mandatory: boolean;
  released_at: string;
  channel: string;
  error: string;
}
