// Small helpers of the rule editor that do not need the page: the name a YAML text gives, and the rule file it lands in.

/** The file stem the service stores a rule under: the name trimmed, spaces turned into underscores. */
export function ruleFileKey(name: string): string {
  return name.trim().replace(/ /g, "_");
}

/** The top-level `name:` of a rule's YAML text, unquoted; null when it cannot be read simply. */
export function yamlRuleName(yamlText: string): string | null {
  const match = /^name:[ \t]*(.*?)[ \t]*$/m.exec(yamlText);
  if (!match) return null;
  let value = match[1]!.replace(/[ \t]+#.*$/, "");
  if ((value.startsWith('"') && value.endsWith('"')) || (value.startsWith("'") && value.endsWith("'"))) {
    value = value.slice(1, -1);
  }
  value = value.trim();
  return value === "" ? null : value;
}

export const NEW_RULE_TEMPLATE = `name: My PLA tuning
description: Slower outer walls for glossy PLA
enabled: true
priority: 10
match:
  filament_type: PLA
  filament_vendor: Generic
overrides:
  outer_wall_speed: "120"
`;

/** How a save is carried out: update in place, or create under the new name and remove the old file. */
export function savePlan(originalName: string, originalFileKey: string, yamlText: string): { kind: "put"; name: string } | { kind: "rename"; deleteKey: string } {
  const newName = yamlRuleName(yamlText) ?? originalName;
  if (ruleFileKey(newName) === originalFileKey) return { kind: "put", name: newName };
  return { kind: "rename", deleteKey: originalFileKey };
}
