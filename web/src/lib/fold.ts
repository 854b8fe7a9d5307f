// Groups of a page's fields in the order they first appear, with the ones
// nothing on this host reads folded apart at the end: the Settings page's
// options and the application editor's fields alike.
export interface Foldable {
  // Why nothing on this host reads it (it is kept so that files written for
  // another host still load).
  inert?: string
}

export interface Fold<T> {
  name: string
  items: T[]
}

export function foldGroups<T extends Foldable>(items: readonly T[], groupOf: (item: T) => string, inertName: string): Fold<T>[] {
  const groups: Fold<T>[] = []
  const byName = new Map<string, Fold<T>>()
  const inert: T[] = []
  for (const item of items) {
    if (item.inert) {
      inert.push(item)
      continue
    }
    const name = groupOf(item)
    let group = byName.get(name)
    if (!group) {
      group = { name, items: [] }
      byName.set(name, group)
      groups.push(group)
    }
    group.items.push(item)
  }
  if (inert.length) groups.push({ name: inertName, items: inert })
  return groups
}
