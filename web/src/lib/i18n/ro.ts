// Entries keyed by the exact English text; a missing entry shows English.
export const ro: Record<string, string> = {
};
