// The type filter above the list: one choice per listed kind, with counts.

import { useShallow } from "zustand/react/shallow";
import { useLocale } from "../i18n/locale";
import { translate } from "../i18n/translate";
import { RadioGroup } from "../options/RadioGroup";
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
      <RadioGroup
        kind="choices"
        className="qm-filter"
        label={translate(locale, "types.label")}
        name="types"
        valueAttribute="data-filter"
        checked={current}
        choices={choices.map((entry) => {
          const [value, count] = entry.split(":") as [keyof typeof KEYS, string];
          return { value, label: `${translate(locale, KEYS[value])} ${count}` };
        })}
        onChoose={(value) => app().view.setFilter(value)}
      />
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
