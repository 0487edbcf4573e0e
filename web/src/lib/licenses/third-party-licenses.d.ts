// The shape of the generated licences module (scripts/licenses.mjs).
export type LicensedPackage = {
  n: string; // name
  v: string; // version
  l: string; // licence expression
  k: "web" | "native" | "font";
  t: number[]; // indexes into `texts`
  u: string; // project address
};

declare const licenses: {
  generated: string;
  lock: string[]; // SHA-256 of the lock files it was made from
  packages: LicensedPackage[];
  texts: string[];
};
export default licenses;
