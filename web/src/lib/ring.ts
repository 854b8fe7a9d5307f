// A fixed-size ring of samples: the live page keeps the last minutes of
// each figure without growing, however long it stays open.
export class Ring {
  private readonly values: Float64Array
  private readonly times: Float64Array
  private start = 0
  private count = 0

  constructor(readonly capacity: number) {
    if (!Number.isInteger(capacity) || capacity <= 0) throw new RangeError('capacity must be a positive integer')
    this.values = new Float64Array(capacity)
    this.times = new Float64Array(capacity)
  }

  get size(): number {
    return this.count
  }

  push(time: number, value: number): void {
    const at = (this.start + this.count) % this.capacity
    this.values[at] = value
    this.times[at] = time
    if (this.count < this.capacity) this.count++
    else this.start = (this.start + 1) % this.capacity
  }

  // Oldest first.
  points(): Array<[number, number]> {
    const out: Array<[number, number]> = []
    for (let i = 0; i < this.count; i++) {
      const at = (this.start + i) % this.capacity
      out.push([this.times[at], this.values[at]])
    }
    return out
  }

  last(): number | undefined {
    if (this.count === 0) return undefined
    return this.values[(this.start + this.count - 1) % this.capacity]
  }

  clear(): void {
    this.start = 0
    this.count = 0
  }
}
