// One unit per quantity, the same on every page. Tavrin's records count
// sizes in decimal units (a `_gb` is 10^9 bytes, a `_mb` 10^6), while memory
// is built and sold in binary units: 32 GiB of RAM reads "34.4 GB" and a
// 16 GiB module "17.2 GB", which looks like neither. So memory (RAM and its
// modules) shows in GiB, video memory in MiB (as the graphics driver and its
// tools count it), and drives, files and transfers keep decimal GB and MB,
// as drives are sold and as the records hold them.
const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

export const GIB = 2 ** 30;
export const MIB = 2 ** 20;

// A record's decimal gigabytes as GiB, or null.
export const gibFromGb = (gb) => (isNum(gb) ? (gb * 1e9) / GIB : null);
// A record's decimal megabytes as MiB, or null.
export const mibFromMb = (mb) => (isNum(mb) ? (mb * 1e6) / MIB : null);

// "31.9 GiB" from decimal GB, or null.
export function gibText(gb, digits = 1) {
  const v = gibFromGb(gb);
  return v === null ? null : `${v.toFixed(digits)} GiB`;
}
