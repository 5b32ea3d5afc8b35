// The type filter above the list: one choice per listed kind, with counts.

import { useShallow } from "zustand/react/shallow";
import { useLocale } from "../i18n/locale";
import { translate } from "../i18n/translate";
import { app, useList, useView } from "../stores/app";
import { filterChoices, effectiveFilter } from "./targets";

const KEYS = { all: "types.all", images: "types.images", video: "types.video", audio: "types.audio", documents: "types.documents" } as const;

export function TypeFilter() {
  const locale = useLocale();
  const choices = useList(useShallow((state) => filterChoices(state).map((choice) => `${choice.value}:${choice.count}`)));
  const stored = useView((state) => state.filter);
  if (choices.length === 0) return null;
  const current = effectiveFilter(app().list.get(), stored);
  return (
    <div className="qm-filter-wrap">
      <div className="qm-filter qm-choices" role="radiogroup" aria-label={translate(locale, "types.label")}>
        {choices.map((entry) => {
          const [value, count] = entry.split(":") as [keyof typeof KEYS, string];
          return (
            <button key={value} type="button" role="radio" className="qf-tag" data-filter={value} aria-checked={current === value}
              onClick={() => app().view.setFilter(value)}>
              {`${translate(locale, KEYS[value])} ${count}`}
            </button>
          );
        })}
      </div>
    </div>
  );
}

/** Resets a stored filter that no longer has a choice. Returns the stop function. */
export function startFilterGuard(): () => void {
  const check = () => {
    const { view, list } = app();
    const stored = view.get().filter;
    if (effectiveFilter(list.get(), stored) !== stored) view.setFilter("all");
  };
  check();
  const stopList = app().list.store.subscribe(check);
  const stopView = app().view.store.subscribe(check);
  return () => {
    stopList();
    stopView();
  };
}
