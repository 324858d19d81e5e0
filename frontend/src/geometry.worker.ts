// Reads a project's geometry off the page's thread, so a large model does not freeze the page while it unpacks.
import { readProjectGeometry } from "./model3mf";

self.onmessage = (event: MessageEvent<File>) => {
  readProjectGeometry(event.data).then(
    (geometry) => self.postMessage({ geometry }),
    () => self.postMessage({ geometry: null }),
  );
};
