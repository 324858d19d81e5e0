// The bed view's geometry of a project, read in a worker; where the browser has none, on the page's thread.
import { readProjectGeometry, type ProjectGeometry } from "./model3mf";

/** null when the file is no readable archive (the service then says why). */
export function readGeometryOffThread(file: File): Promise<ProjectGeometry | null> {
  if (typeof Worker === "undefined") return readProjectGeometry(file).catch(() => null);
  return new Promise((resolve) => {
    let worker: Worker;
    try {
      worker = new Worker(new URL("./geometry.worker.ts", import.meta.url), { type: "module" });
    } catch {
      readProjectGeometry(file).then(resolve, () => resolve(null));
      return;
    }
    worker.onmessage = (event: MessageEvent<{ geometry: ProjectGeometry | null }>) => {
      resolve(event.data.geometry);
      worker.terminate();
    };
    worker.onerror = () => {
      worker.terminate();
      readProjectGeometry(file).then(resolve, () => resolve(null));
    };
    worker.postMessage(file);
  });
}
