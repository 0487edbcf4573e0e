// The main window's controller: workspace, prompts and open dialogs, reached
// by the views through one context token.

import { contextToken } from "../context";
import type { Group, Session } from "../ipc/types";
import { PromptQueue } from "./prompts.svelte";
import { Workspace } from "./workspace.svelte";

export type EditorState = { initial: Session | null; kind: string; group: string };
export type GroupEditorState = { initial: Group | null; name: string };

export class MainWindowState {
  ws: Workspace;
  prompts = new PromptQueue();
  sidebarShown = $state(true);
  trustedHosts = $state(false);
  security = $state(false);
  quickConnect = $state(false);
  editor = $state<EditorState | null>(null);
  groupEditor = $state<GroupEditorState | null>(null);
  version = $state("");
  palette = $state(false);
  transfers = $state(false);
  cloudSync = $state(false);
  settings = $state<string | null>(null);
  help = $state<string | null>(null);
  macros = $state<{ draft: string | null } | null>(null);
  sshKeys = $state(false);
  tunnels = $state(false);
  // Remote desktops, opened from a tool or from an SSH connection (its id in via).
  remote = $state<{ via: string } | null>(null);
  importHosts = $state(false);
  // The tool shown first and the saved connection of the pane it was opened from.
  netTools = $state<{ start: "ping" | "trace" | "scan" | "wol"; sessionId: string } | null>(null);
  namePrompt = $state<{ title: string; label?: string; ok?: string; initial?: string; answer: (text: string) => void } | null>(null);

  constructor(ws: Workspace) {
    this.ws = ws;
  }
}

export const MainWindowCtx = contextToken<MainWindowState>("MainWindowState");
