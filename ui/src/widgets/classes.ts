/** A class attribute from the names that apply; a false entry is left out. */
export const classes = (...names: Array<string | false>): string => names.filter(Boolean).join(" ");
