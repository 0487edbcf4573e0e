// Operating-system badges of identified hosts: a short text and colour, and
// for most systems the brand mark from Simple Icons.

import {
  siAlmalinux, siAlpinelinux, siApple, siArchlinux, siCentos, siCisco, siDebian, siFedora, siFortinet, siFreebsd,
  siGentoo, siHuawei, siJunipernetworks, siKalilinux, siLinux, siLinuxmint, siManjaro, siMikrotik, siNetapp, siNetbsd,
  siNixos, siOpenbsd, siOpensuse, siOpenwrt, siProxmox, siRaspberrypi, siRedhat, siRockylinux, siSynology, siTruenas,
  siUbuntu, siVoidlinux,
} from "simple-icons";
import type { Session } from "../ipc/types";
import { KINDS, kindOf } from "./vocab";

export const OS_BADGES: Record<string, [string, string]> = {
  ubuntu: ["Ub", "#C8430E"], debian: ["De", "#A80030"], raspbian: ["Pi", "#A8153D"], alma: ["Al", "#0F4266"],
  rocky: ["Ro", "#0E7C55"], centos: ["Ce", "#7A2A6E"], rhel: ["RH", "#B00000"], fedora: ["Fe", "#2F5E9E"],
  arch: ["Ar", "#0F78AC"], manjaro: ["Mj", "#1E8A6B"], alpine: ["Ap", "#0D597F"], suse: ["SU", "#1F8A57"],
  amazon: ["AW", "#B36B00"], oracle: ["Or", "#B3261E"], kali: ["Ka", "#2A5BD7"], mint: ["Mi", "#4C8A1B"],
  gentoo: ["Ge", "#54487A"], nixos: ["Nx", "#4063A8"], openwrt: ["OW", "#00789A"], void: ["Vo", "#3F6F4A"],
  photon: ["Ph", "#1B6F9B"], cloudlinux: ["CL", "#1565A8"], truenas: ["TN", "#0077A8"], proxmox: ["PX", "#B55400"],
  synology: ["Sy", "#3D4852"], linux: ["Lx", "#4B5563"], macos: ["mac", "#5F6368"], freebsd: ["BSD", "#9E2320"],
  openbsd: ["BSD", "#8A6D00"], netbsd: ["BSD", "#B35A00"], dragonfly: ["BSD", "#5B6B2F"], solaris: ["Sol", "#8A4B00"],
  unix: ["Ux", "#4B5563"], windows: ["Win", "#0067B8"], routeros: ["MT", "#3B4754"], cisco: ["Ci", "#04678F"],
  huawei: ["Hw", "#B3001B"], hpe: ["HP", "#017A5B"], fortinet: ["Fo", "#B3261E"], juniper: ["Ju", "#4E7A27"],
  zyxel: ["Zy", "#005B9A"], lancom: ["La", "#1D4F91"], aruba: ["Ar", "#B35A00"], adtran: ["Ad", "#1D4F91"],
  netapp: ["NA", "#0A5CA8"],
};

export type Logo = { title: string; path: string };

export const OS_LOGOS: Record<string, Logo> = {
  ubuntu: siUbuntu, debian: siDebian, raspbian: siRaspberrypi, alma: siAlmalinux, rocky: siRockylinux, centos: siCentos,
  rhel: siRedhat, fedora: siFedora, arch: siArchlinux, manjaro: siManjaro, alpine: siAlpinelinux, suse: siOpensuse,
  kali: siKalilinux, mint: siLinuxmint, gentoo: siGentoo, nixos: siNixos, openwrt: siOpenwrt, void: siVoidlinux,
  truenas: siTruenas, proxmox: siProxmox, synology: siSynology, linux: siLinux, macos: siApple, freebsd: siFreebsd,
  openbsd: siOpenbsd, netbsd: siNetbsd, routeros: siMikrotik, cisco: siCisco, huawei: siHuawei, fortinet: siFortinet,
  juniper: siJunipernetworks, netapp: siNetapp,
  windows: { title: "Windows", path: "M0 0h11.2v11.2H0zM12.8 0H24v11.2H12.8zM0 12.8h11.2V24H0zM12.8 12.8H24V24H12.8z" },
};

export type Badge = { text: string; colour?: string; title: string; known: boolean; os?: string; logo?: Logo };

export function osBadge(s: Session): Badge {
  const os = s.info?.os;
  const entry = os ? OS_BADGES[os] : undefined;
  if (os && entry) {
    return { text: entry[0], colour: entry[1], title: s.info?.name || os, known: true, os, logo: OS_LOGOS[os] };
  }
  const kind = kindOf(s);
  const info = KINDS[kind];
  return { text: info?.glyph ?? "▤", title: info?.label ?? kind, known: false };
}
