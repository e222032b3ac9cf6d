import base64
import time
import uuid

from odoo.exceptions import UserError
from odoo.tests import tagged

from .common import CorvaneCase

PAIN = """<?xml version="1.0" encoding="UTF-8"?>
<Document xmlns="urn:iso:std:iso:20022:tech:xsd:pain.001.001.03">
  <CstmrCdtTrfInitn>
    <GrpHdr><MsgId>{msg}</MsgId><CreDtTm>2024-03-01T10:00:00</CreDtTm><NbOfTxs>1</NbOfTxs><CtrlSum>12.50</CtrlSum>
      <InitgPty><Nm>Example Company</Nm></InitgPty></GrpHdr>
    <PmtInf><PmtInfId>{msg}-1</PmtInfId><PmtMtd>TRF</PmtMtd><NbOfTxs>1</NbOfTxs><CtrlSum>12.50</CtrlSum>
      <PmtTpInf><SvcLvl><Cd>SEPA</Cd></SvcLvl></PmtTpInf><ReqdExctnDt>2030-01-02</ReqdExctnDt>
      <Dbtr><Nm>Example Company</Nm></Dbtr><DbtrAcct><Id><IBAN>BE68539007547034</IBAN></Id></DbtrAcct>
      <DbtrAgt><FinInstnId><BIC>GKCCBEBB</BIC></FinInstnId></DbtrAgt><ChrgBr>SLEV</ChrgBr>
      <CdtTrfTxInf><PmtId><EndToEndId>{msg}-E2E</EndToEndId></PmtId><Amt><InstdAmt Ccy="EUR">12.50</InstdAmt></Amt>
        <Cdtr><Nm>Supplier</Nm></Cdtr><CdtrAcct><Id><IBAN>NL91ABNA0417164300</IBAN></Id></CdtrAcct>
        <RmtInf><Ustrd>Invoice 1</Ustrd></RmtInf></CdtTrfTxInf>
    </PmtInf>
  </CstmrCdtTrfInitn>
</Document>
"""


@tagged("post_install", "-at_install")
class TestPayments(CorvaneCase):

    def pain_request(self, user, text):
        return self.env["corvane.connect.pain.request"].create({
            "kav_user_id": user.id, "name": "payment.xml", "data": base64.b64encode(text.encode("utf-8"))})

    def test_an_uploaded_payment_reaches_a_final_state(self):
        user = self.linked_user()
        request = self.pain_request(user, PAIN.format(msg=uuid.uuid4().hex[:20]))
        since = self.sandbox.last_request_number()
        request.action_upload()
        self.assertTrue(request.identifier)
        self.assertEqual(request.state, "received")
        deadline = time.monotonic() + 60
        while request.state not in ("accepted", "rejected") and time.monotonic() < deadline:
            time.sleep(0.25)
            request.action_refresh_state()
        self.assertEqual(request.state, "accepted")
        entries = self.assert_signed_requests_verified(since)
        self.assertEqual(entries[0]["endpoint"], "payment upload")
        self.assertEqual({e["endpoint"] for e in entries[1:]}, {"payment status"})

    def test_a_refused_upload_shows_the_error_and_leaves_the_record(self):
        user = self.linked_user()
        request = self.pain_request(user, "<Document/>")
        with self.assertRaisesRegex(UserError, r"^Error on 'Payment Initiation Request':\n"):
            request.action_upload()
        self.assertEqual((request.identifier, request.state), (False, "draft"))
        other = self.linked_user(transaction_rights="down")
        request = self.pain_request(other, PAIN.format(msg=uuid.uuid4().hex[:20]))
        with self.assertRaisesRegex(UserError, r"^Error on 'Payment Initiation Request':\n(.|\n)*scope"):
            request.action_upload()
        self.assertEqual((request.identifier, request.state), (False, "draft"))
