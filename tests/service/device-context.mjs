// The stub's `report_device_context`: an installation tells the service, on
// its own row, what it runs on and which version. Registered with the other
// account actions (rpc.mjs); needs a good bearer of the row's account.

export const deviceContextActions = {
  report_device_context(model, request, who, refused) {
    const device = model.state.devices.get(request.identity);
    if (!device || device.accountId !== who.accountId) return refused('not_found', 'That device was not found.');
    const input = request.input ?? {};
    if (typeof input.osFamily !== 'string' || typeof input.appVersion !== 'string') {
      return refused('invalid_input', 'A device context needs osFamily and appVersion.');
    }
    Object.assign(device, {
      osFamily: input.osFamily,
      browserFamily: typeof input.browserFamily === 'string' ? input.browserFamily : null,
      lastReportedAppVersion: input.appVersion,
    });
    return { success: true, data: { id: device.id } };
  },
};
