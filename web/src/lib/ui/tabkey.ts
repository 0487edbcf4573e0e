// The Tab key, with Shift too: under X, Shift makes it a back-tab key (ISO_Left_Tab), which
// WebKitGTK names "Unidentified"; its position still says Tab.
export const isTabKey = (e: { key: string; code?: string }): boolean => e.key === "Tab" || e.code === "Tab";
