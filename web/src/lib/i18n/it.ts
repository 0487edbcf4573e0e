// Entries keyed by the exact English text; a missing entry shows English.
export const it: Record<string, string> = {
};
