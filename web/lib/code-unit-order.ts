// Orders texts by their UTF-16 code units, the order every reader of an
// export or a list gets whatever its locale: `localeCompare` would follow the page's
// language and put "_x" or "Zeta" elsewhere on another machine.

export const compareCodeUnits = (a: string, b: string): number => (a < b ? -1 : a > b ? 1 : 0);
