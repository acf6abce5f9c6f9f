// The page theme: "system" follows the desktop's dark-mode preference, "light" and "dark" force
// one set of colour tokens (theme.css). The last applied choice is kept in the page's storage so
// that the next load draws its first frame in it.
export type Theme = "system" | "light" | "dark";

export const themeStorageKey = "vorsaline.theme";

export function isTheme(value: unknown): value is Theme {
  return value === "system" || value === "light" || value === "dark";
}

export function applyTheme(theme: Theme) {
  if (theme === "system") delete document.documentElement.dataset.theme;
  else document.documentElement.dataset.theme = theme;
  try {
    localStorage.setItem(themeStorageKey, theme);
  } catch {
    // A page without storage still shows the theme; it is only not remembered.
  }
}

export function storedTheme(): Theme {
  try {
    const value = localStorage.getItem(themeStorageKey);
    return isTheme(value) ? value : "system";
  } catch {
    return "system";
  }
}
