// The steps this page load traced, or those of the load before it (which
// outlive a hang or a crash), read again while the section shows: the
// current load goes on tracing, and a step that stops growing is where it
// hangs.

import { useEffect, useState } from 'react';
import { BOOT_TRACE_REFRESH_MS, readBootTraces, type BootStepRecord, type BootTrace } from '../../lib/boot-trace';

/** A detail longer than this many code points is cut: the row stays one glance. */
const DETAIL_CHARS = 160;

type Which = keyof BootTrace;

const CHOICES: readonly { which: Which; label: string; caption: string; empty: string }[] = [
  { which: 'current', label: 'This start-up', caption: 'Steps of this start-up', empty: 'No steps have been traced in this start-up.' },
  {
    which: 'previous',
    label: 'Previous start-up',
    caption: 'Steps of the previous start-up',
    empty: 'No steps were kept from the previous start-up.',
  },
];

// The rings come from storage as written by whichever version ran then: a
// field of another shape is shown as text rather than trusted.
const numberText = (value: unknown): string => (typeof value === 'number' && Number.isFinite(value) ? String(value) : '');

function detailText(detail: unknown): string {
  if (detail === undefined) return '';
  let text: string;
  try {
    text = JSON.stringify(detail) ?? '';
  } catch {
    return '';
  }
  const points = Array.from(text);
  return points.length <= DETAIL_CHARS ? text : `${points.slice(0, DETAIL_CHARS).join('')}…`;
}

export function BootTraceSection() {
  const [which, setWhich] = useState<Which>('current');
  const [traces, setTraces] = useState(readBootTraces);

  useEffect(() => {
    const timer = setInterval(() => setTraces(readBootTraces()), BOOT_TRACE_REFRESH_MS);
    return () => clearInterval(timer);
  }, []);

  const choice = CHOICES.find((candidate) => candidate.which === which)!;
  const steps: BootStepRecord[] = traces[which];
  return (
    <section id="settings-sync-diagnostics-trace" className="sync-diagnostics__box" aria-labelledby="settings-sync-diagnostics-trace-heading">
      <h4 id="settings-sync-diagnostics-trace-heading" className="sync-diagnostics__heading">
        Start-up steps
      </h4>
      <fieldset className="sync-diagnostics__choice">
        <legend className="visually-hidden">Start-up shown</legend>
        {CHOICES.map((candidate) => (
          <label key={candidate.which} className="sync-diagnostics__choice-option">
            <input
              type="radio"
              name="settings-sync-diagnostics-trace"
              value={candidate.which}
              checked={which === candidate.which}
              onChange={() => {
                setWhich(candidate.which);
                setTraces(readBootTraces());
              }}
            />
            {candidate.label}
          </label>
        ))}
      </fieldset>
      {steps.length === 0 ? (
        <p className="sync-diagnostics__text">{choice.empty}</p>
      ) : (
        <div className="sync-diagnostics__table-frame">
          <table className="sync-diagnostics__table">
            <caption className="visually-hidden">{choice.caption}</caption>
            <thead>
              <tr>
                <th scope="col">Step</th>
                <th scope="col" className="sync-diagnostics__number">
                  ms
                </th>
                <th scope="col" className="sync-diagnostics__number">
                  Repeats
                </th>
                <th scope="col">Detail</th>
              </tr>
            </thead>
            <tbody>
              {steps.map((record, index) => (
                // The ring has no ids and a step may recur: the place is the identity.
                <tr key={index}>
                  <td className="sync-diagnostics__code">{String(record.step)}</td>
                  <td className="sync-diagnostics__number">{numberText(record.ms)}</td>
                  <td className="sync-diagnostics__number">{numberText(record.n)}</td>
                  <td className="sync-diagnostics__code">{detailText(record.detail)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </section>
  );
}
