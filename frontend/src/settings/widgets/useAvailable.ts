// Whether a core command has a body in this build, following later news about it.
import { useEffect, useState } from "preact/hooks";
import { isAvailable, onAvailabilityChange } from "../../lib/availability.ts";

export function useAvailable(command: string | undefined): boolean {
  const [, setVersion] = useState(0);
  useEffect(() => onAvailabilityChange(() => setVersion((v) => v + 1)), []);
  return command === undefined || isAvailable(command);
}
