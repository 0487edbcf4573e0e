// The secret of a terminal's prompt marks, kept where a window that attaches the terminal later
// (a detached window, or the main window again) finds it: the windows share their stored web data.
// A fresh connection clears what an earlier terminal of the same id left.
const KEY = "zdMarks.";

export function keepSecret(termId: number | undefined, secret: string): void {
  if (termId === undefined) return;
  try {
    if (secret) localStorage.setItem(KEY + termId, secret);
    else localStorage.removeItem(KEY + termId);
  } catch {
    // no storage: a window attaching later waits for prompts by their form
  }
}

export function keptSecret(termId: number): string {
  try {
    return localStorage.getItem(KEY + termId) ?? "";
  } catch {
    return "";
  }
}

// The host name of the terminal's server, as its folder reports give it, once known.
const HOST_KEY = "zdHost.";

export function keepHost(termId: number | undefined, host: string): void {
  if (termId === undefined) return;
  try {
    if (host) localStorage.setItem(HOST_KEY + termId, host);
    else localStorage.removeItem(HOST_KEY + termId);
  } catch {
    // no storage: a window attaching later asks the person again
  }
}

export function keptHost(termId: number): string {
  try {
    return localStorage.getItem(HOST_KEY + termId) ?? "";
  } catch {
    return "";
  }
}
