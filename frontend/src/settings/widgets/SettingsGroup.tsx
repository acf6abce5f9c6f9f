// A titled card of setting rows, separated by hairlines; its id is the target of settings anchors.
import type { ComponentChildren, HTMLAttributes } from "preact";

export function SettingsGroup({ title, description, action, footer, id, children, ...attributes }: {
  title?: ComponentChildren;
  description?: ComponentChildren;
  action?: ComponentChildren;
  footer?: ComponentChildren;
  id?: string;
  children?: ComponentChildren;
} & Omit<HTMLAttributes<HTMLElement>, "title">) {
  return (
    <section {...attributes} id={id} class="settings-group">
      {(title || action) && (
        <div class="settings-group-head">
          {title && <h3 class="settings-group-title">{title}</h3>}
          {action}
        </div>
      )}
      {description && <p class="settings-group-description">{description}</p>}
      <div class="settings-group-card">{children}</div>
      {footer && <p class="settings-group-footer" role="status">{footer}</p>}
    </section>
  );
}
