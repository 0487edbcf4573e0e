// The packages the application is built from, with their licences: a module of its own, loaded
// only when something shows it.
export type { LicensedPackage } from "./third-party-licenses";

export async function loadLicenses() {
  return (await import("./third-party-licenses.js")).default;
}
