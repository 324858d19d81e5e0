// A filament colour chip; a project without a readable colour gets a hatched chip.
import { cssColour } from "../slotmap";

export function Swatch({ colour, size = "md", label }: { colour: string | null | undefined; size?: "sm" | "md" | "lg"; label?: string }) {
  const css = cssColour(colour);
  return (
    <span
      class={`swatch swatch-${size}${css ? "" : " swatch-none"}`}
      style={css ? { backgroundColor: css } : undefined}
      title={label ?? colour ?? undefined}
      role={label ? "img" : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : true}
    />
  );
}
