// The Plyvane mark: four toolhead dots on a plate, drawn inline so it needs no extra request.
export function Logo() {
  return (
    <svg class="logo" viewBox="0 0 32 32" width="36" height="36" aria-hidden="true">
      <rect x="2" y="2" width="28" height="28" rx="7" fill="#1e293b" stroke="#334155" />
      <circle cx="11" cy="11" r="4" fill="#38bdf8" />
      <circle cx="21" cy="11" r="4" fill="#f472b6" />
      <circle cx="11" cy="21" r="4" fill="#facc15" />
      <circle cx="21" cy="21" r="4" fill="#4ade80" />
    </svg>
  );
}
