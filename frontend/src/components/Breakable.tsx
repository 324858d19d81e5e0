// A setting key or archive path that may wrap after "_" and "/" on a narrow screen, instead of mid-word or not at all.
import { Fragment } from "preact";

export function Breakable({ text }: { text: string }) {
  return (
    <>
      {text.split(/(?<=[_/])/).map((part, i) => (
        <Fragment key={i}>
          {i > 0 && <wbr />}
          {part}
        </Fragment>
      ))}
    </>
  );
}
