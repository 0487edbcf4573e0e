// Contrast of text against its background, by the relative-luminance ratio.

const SIX = /^#[0-9a-fA-F]{6}$/;
const THREE = /^#[0-9a-fA-F]{3}$/;

function sixDigits(c: string): string | null {
  if (SIX.test(c)) return c;
  if (THREE.test(c)) return "#" + [...c.slice(1)].map((d) => d + d).join("");
  return null;
}

function luminance(hex: string): number {
  const ch = [1, 3, 5].map((i) => {
    const c = parseInt(hex.slice(i, i + 2), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * ch[0] + 0.7152 * ch[1] + 0.0722 * ch[2];
}

// 1 when either colour is not written as "#" with three or six hex digits.
export function contrastRatio(fg: string | undefined, bg: string | undefined): number {
  const a = sixDigits((fg ?? "").trim());
  const b = sixDigits((bg ?? "").trim());
  if (!a || !b) return 1;
  const l1 = luminance(a);
  const l2 = luminance(b);
  return (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05);
}

export const MIN_CONTRAST = 4.5;

export function contrastWarning(fg: string | undefined, bg: string | undefined): string | null {
  const r = contrastRatio(fg, bg);
  return r < MIN_CONTRAST ? r.toFixed(1) : null;
}
