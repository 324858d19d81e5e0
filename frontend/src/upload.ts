// What the page can tell about a picked file before the service reads it, and which refusals of a reading a retry can fix.
import { ApiError } from "./errors";

/** STL (text or binary) and OBJ meshes: a slicer opens them, but they hold no project. */
export async function looksLikeMesh(file: File): Promise<boolean> {
  if (/\.(stl|obj)$/i.test(file.name)) return true;
  const head = new Uint8Array(await file.slice(0, 84).arrayBuffer());
  if (head.length >= 2 && head[0] === 0x50 && head[1] === 0x4b) return false; // "PK": a zip, as a project is
  const text = new TextDecoder("latin1").decode(head.subarray(0, 6));
  if (/^solid[ \n\r]/.test(text) || /^solid$/.test(text.slice(0, 5))) return true;
  // Binary STL: an 80-byte header, a triangle count, 50 bytes a triangle.
  if (head.length === 84) {
    const triangles = new DataView(head.buffer).getUint32(80, true);
    if (triangles > 0 && 84 + triangles * 50 === file.size) return true;
  }
  return false;
}

/** Refusal codes the service names (when it does) for a file that is no project. */
const NOT_A_PROJECT = new Set(["mesh_not_project", "not_a_zip", "not_a_3mf"]);

/** Whether sending the file again may help: the connection failed or the service was busy, not the file. */
export function retryable(err: unknown): boolean {
  if (!(err instanceof ApiError)) return true;
  const code = (err as ApiError & { code?: string }).code;
  if (code && NOT_A_PROJECT.has(code)) return false;
  return err.status === 0 || err.status === 429 || err.status === 503 || err.status === 504 || err.status === 502;
}
