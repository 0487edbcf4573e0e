// Announcement of preference changes, for the preference sync. `quietly`
// applies values without announcing them (nesting counted).

type Listener = () => void;
const listeners = new Set<Listener>();
let quietDepth = 0;

export function onPrefsChange(fn: Listener): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function prefsChanged(): void {
  if (quietDepth > 0) return;
  for (const fn of [...listeners]) fn();
}

export function quietly<T>(fn: () => T): T {
  quietDepth++;
  try {
    return fn();
  } finally {
    quietDepth--;
  }
}
