// What kind of file an entry of a remote listing is, for its icon.

import type { Entry } from "../ipc/types";
import { mark } from "../i18n/tr.svelte";
export type { Entry, Listing } from "../ipc/types";

export type FileKind =
  | "folder"
  | "folder-link"
  | "link"
  | "image"
  | "video"
  | "audio"
  | "archive"
  | "package"
  | "code"
  | "script"
  | "program"
  | "config"
  | "text"
  | "document"
  | "sheet"
  | "database"
  | "key"
  | "log"
  | "font"
  | "file";

const SPECIAL: Record<string, FileKind> = {};
for (const [kind, names] of [
  ["config", "dockerfile gemfile procfile vagrantfile passwd group hosts fstab crontab sudoers"],
  ["code", "makefile cmakelists.txt rakefile jenkinsfile"],
  ["key", "authorized_keys known_hosts id_rsa id_ed25519 id_ecdsa id_dsa shadow"],
  ["text", "license readme changelog authors notice copying"],
] as const)
  for (const n of names.split(" ")) SPECIAL[n] = kind;

// Later rows win for an extension listed twice ("ts" is code, "key" is key).
const EXT: Record<string, FileKind> = {};
for (const [kind, exts] of [
  ["image", "png jpg jpeg gif webp svg ico bmp tif tiff heic heif avif psd ai eps raw cr2 nef"],
  ["video", "mp4 mkv mov avi webm m4v mpg mpeg wmv flv ts m2ts 3gp"],
  ["audio", "mp3 wav flac ogg oga m4a aac opus wma aiff mid midi"],
  ["archive", "zip tar gz tgz bz2 tbz2 xz txz zst 7z rar lz lz4 lzma cab ar cpio z"],
  ["package", "deb rpm apk pkg dmg msi appimage snap flatpak jar war ear whl gem crate egg iso img qcow2 vmdk vdi ova vhd"],
  [
    "code",
    "js mjs cjs ts tsx jsx py rb php go rs c h cc cpp cxx hpp java kt kts swift cs m mm scala lua pl pm r dart ex exs erl hs clj lisp el vim sql graphql proto vue svelte html htm xhtml css scss sass less xml xsl wasm asm s",
  ],
  ["script", "sh bash zsh fish ksh csh ps1 bat cmd command"],
  ["config", "conf cfg cnf ini toml yaml yml json json5 jsonc env properties plist service socket timer mount target rules desktop editorconfig lock"],
  ["text", "txt md markdown rst adoc tex rtf nfo readme license"],
  ["document", "pdf doc docx odt pages ppt pptx odp key epub mobi"],
  ["sheet", "csv tsv xls xlsx ods numbers"],
  ["database", "db sqlite sqlite3 mdb accdb dump frm ibd myd myi rdb bak"],
  ["key", "pem crt cer der p12 pfx key pub csr jks keystore asc gpg sig ppk"],
  ["log", "log out err trace"],
  ["font", "ttf otf woff woff2 eot"],
] as const)
  for (const e of exts.split(" ")) EXT[e] = kind;

const ROTATED_LOG_WORDS = ["log", "messages", "secure", "auth", "dmesg"];
const LOG_NAMES = new Set(["syslog", "kernlog", "authlog", "daemonlog", "maillog", "messages", "dmesg"]);
const digits = (s: string) => /^[0-9]+$/.test(s);

export function fileKind(e: Entry | null | undefined): FileKind {
  if (!e) return "file";
  if (e.kind === "dir") return e.is_link ? "folder-link" : "folder";
  if (e.is_link) return "link";
  const name = e.name.toLowerCase();
  const special = SPECIAL[name];
  if (special) return special;
  if (name.startsWith(".") && !name.slice(1).includes(".")) return name.endsWith("history") ? "log" : "config";
  if (name.includes(".")) {
    const parts = name.split(".");
    const ext = parts[parts.length - 1];
    if (digits(ext) && parts.length >= 3 && parts[parts.length - 2] === "log") return "log";
    if (parts.length >= 3 && EXT[ext] === "archive" && parts.slice(0, -1).includes("log")) return "log";
    const byExt = EXT[ext];
    if (byExt) return byExt;
    if (digits(ext) && ROTATED_LOG_WORDS.some((w) => parts[0].includes(w))) return "log";
  }
  if (LOG_NAMES.has(name)) return "log";
  if (typeof e.perms === "string" && e.perms.slice(-9).includes("x")) return "program";
  return "file";
}

// Icon name (Lucide), colour and title of each kind.
export const KIND_LOOK: Record<FileKind, { icon: string; colour: string; title: string }> = {
  folder: { icon: "folder", colour: "accent", title: mark("Folder") },
  "folder-link": { icon: "folder-symlink", colour: "accent", title: mark("Link to a folder") },
  link: { icon: "file-symlink", colour: "accent-80", title: mark("Link") },
  image: { icon: "file-image", colour: "#c084fc", title: mark("Image") },
  video: { icon: "file-play", colour: "#c084fc", title: mark("Video") },
  audio: { icon: "file-music", colour: "#c084fc", title: mark("Audio") },
  archive: { icon: "file-archive", colour: "#f59e0b", title: mark("Archive") },
  package: { icon: "package", colour: "#f59e0b", title: mark("Package or disk image") },
  code: { icon: "file-code", colour: "#38bdf8", title: mark("Source code") },
  script: { icon: "file-terminal", colour: "success", title: mark("Script") },
  program: { icon: "square-terminal", colour: "success", title: mark("Program") },
  config: { icon: "file-cog", colour: "#94a3b8", title: mark("Settings file") },
  text: { icon: "file-text", colour: "dim", title: mark("Text") },
  document: { icon: "file-type", colour: "#f87171", title: mark("Document") },
  sheet: { icon: "file-spreadsheet", colour: "#34d399", title: mark("Spreadsheet") },
  database: { icon: "database", colour: "#fbbf24", title: mark("Database") },
  key: { icon: "file-key", colour: "#f472b6", title: mark("Key or certificate") },
  log: { icon: "scroll-text", colour: "#a8a29e", title: mark("Log") },
  font: { icon: "file-type", colour: "dim", title: mark("Font") },
  file: { icon: "file", colour: "dim", title: mark("File") },
};
