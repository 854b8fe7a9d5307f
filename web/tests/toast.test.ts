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

  it('an error stays until it is dismissed, however long and wherever the person goes', () => {
    sayError(new Error('Game did not start.'))
    vi.advanceTimersByTime(6 * 60 * 1000)
    leftPage()
    expect(toast).toMatchObject({ text: 'Game did not start.', bad: true })
    dismiss()
    expect(toast.text).toBe('')
  })

  it('a success does not follow to another page', () => {
    say('The running application was asked to close.')
    leftPage()
    expect(toast.text).toBe('')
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
