// Small helpers for building the page's elements.

export const $ = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T;

export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  text = "",
  cls = "",
): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  if (text) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}

export function button(text: string, onclick: () => void, cls = ""): HTMLButtonElement {
  const b = el("button", text, cls);
  b.type = "button";
  b.onclick = onclick;
  return b;
}

// An answer of the server beside the button that asked for it; the title
// keeps a text too long for the space.
export function message(text: string, where: HTMLElement) {
  where.textContent = text;
  where.title = text;
}
