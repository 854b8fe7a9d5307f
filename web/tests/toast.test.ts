import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { dismiss, leftPage, say, sayError, successShownMs, toast } from '../src/lib/toast'

describe('toasts', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    dismiss()
  })
  afterEach(() => {
    dismiss()
    vi.useRealTimers()
  })

  it('a success goes after a few seconds', () => {
    say('Saved Game.')
    vi.advanceTimersByTime(successShownMs - 1)
    expect(toast.text).toBe('Saved Game.')
    vi.advanceTimersByTime(1)
    expect(toast.text).toBe('')
  })

  it('an error stays on its page until it is dismissed, however long', () => {
    sayError(new Error('Game did not start.'))
    vi.advanceTimersByTime(6 * 60 * 1000)
    expect(toast).toMatchObject({ text: 'Game did not start.', bad: true })
    dismiss()
    expect(toast.text).toBe('')
  })

  it.each([
    ['a success', false],
    ['an error', true],
  ])('%s does not follow to another page', (_what, bad) => {
    say('The running application was asked to close.', bad)
    leftPage()
    expect(toast).toMatchObject({ text: '', bad: false })
  })

  it('a later message is shown its own full time, and an error is not cut short by the success before it', () => {
    say('First.')
    vi.advanceTimersByTime(successShownMs - 1000)
    say('Second.')
    vi.advanceTimersByTime(1000)
    expect(toast.text).toBe('Second.')
    vi.advanceTimersByTime(successShownMs - 1000)
    expect(toast.text).toBe('')

    say('Saved.')
    say('Refused.', true)
    vi.advanceTimersByTime(successShownMs * 2)
    expect(toast).toMatchObject({ text: 'Refused.', bad: true })
  })
})
