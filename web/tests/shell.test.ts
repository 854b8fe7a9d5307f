// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from 'vitest'
import { router } from '../src/router'
import { dismiss, say, toast } from '../src/lib/toast'

describe('the shell between pages', () => {
  afterEach(dismiss)

  it('drops what a page said, a success or an error, when another page opens, and keeps it within the page', async () => {
    await router.push('/apps')
    say('The running application was asked to close.')
    await router.push({ path: '/apps', state: { dialog: 1 }, force: true })
    expect(toast.text).toBe('The running application was asked to close.')
    await router.push('/pairing')
    expect(toast.text).toBe('')
    say('Not saved: “Display mode” must be WIDTHxHEIGHTxFPS.', true)
    await router.push({ path: '/pairing', query: { x: '1' } })
    expect(toast).toMatchObject({ text: 'Not saved: “Display mode” must be WIDTHxHEIGHTxFPS.', bad: true })
    await router.push('/apps')
    expect(toast.text).toBe('')
  })
})
