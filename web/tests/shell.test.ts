// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from 'vitest'
import { router } from '../src/router'
import { dismiss, say, toast } from '../src/lib/toast'

describe('the shell between pages', () => {
  afterEach(dismiss)

  it('drops a success when another page opens, keeps an error, and keeps a success within the page', async () => {
    await router.push('/apps')
    say('The running application was asked to close.')
    await router.push({ path: '/apps', state: { dialog: 1 }, force: true })
    expect(toast.text).toBe('The running application was asked to close.')
    await router.push('/pairing')
    expect(toast.text).toBe('')
    say('Pairing is off.', true)
    await router.push('/settings')
    expect(toast).toMatchObject({ text: 'Pairing is off.', bad: true })
  })
})
