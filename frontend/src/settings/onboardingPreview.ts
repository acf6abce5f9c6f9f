// The Debug section asks the frame to show one onboarding screen in its preview mode.
import type { OnboardingStep } from "./Onboarding.tsx";

export type PreviewStep = Exclude<OnboardingStep, "done">;

let show: ((step: PreviewStep) => void) | null = null;

/** Shows the screen over the main layout, without side effects, until Exit Preview. */
export function startOnboardingPreview(step: PreviewStep) {
  show?.(step);
}

/** The frame's side: how a preview is shown, until the answered function is called. */
export function showOnboardingPreviewWith(shower: (step: PreviewStep) => void): () => void {
  show = shower;
  return () => {
    if (show === shower) show = null;
  };
}
